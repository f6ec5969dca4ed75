// TCP4 protocol: one TCP/IPv4 connection of the network stack. Producer: the TCP driver (simulator: Tcp4Connection);
// consumers: the socket transport, and FtpTransferDxe for the final transfer reply.
#pragma once

#include <DriverSupportLib/Uefi.h>

// The protocol of one connection (a child of the TCP service binding):
// 65530BC7-A359-410F-B010-5AADC7EC2B62
constexpr EFI_GUID EFI_TCP4_PROTOCOL_GUID = {
    0x65530BC7, 0xA359, 0x410F, {0xB0, 0x10, 0x5A, 0xAD, 0xC7, 0xEC, 0x2B, 0x62}};

// TCP-specific completion statuses: error bit and the code.
constexpr EFI_STATUS EFI_CONNECTION_FIN = kEfiErrorBit | 104;
constexpr EFI_STATUS EFI_CONNECTION_RESET = kEfiErrorBit | 105;
constexpr EFI_STATUS EFI_CONNECTION_REFUSED = kEfiErrorBit | 106;

// Four octets in network order: Addr[0] is the first octet of the dotted form.
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4);

struct EFI_TCP4_ACCESS_POINT {
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  BOOLEAN ActiveFlag;
};
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, StationAddress) == 1);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, SubnetMask) == 5);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, StationPort) == 10);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, RemoteAddress) == 12);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, RemotePort) == 16);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, ActiveFlag) == 18);
static_assert(sizeof(EFI_TCP4_ACCESS_POINT) == 20);

struct EFI_TCP4_OPTION {
  UINT32 ReceiveBufferSize;
  UINT32 SendBufferSize;
  UINT32 MaxSynBackLog;
  UINT32 ConnectionTimeout;
  UINT32 DataRetries;
  UINT32 FinTimeout;
  UINT32 TimeWaitTimeout;
  UINT32 KeepAliveProbes;
  UINT32 KeepAliveTime;
  UINT32 KeepAliveInterval;
  BOOLEAN EnableNagle;
  BOOLEAN EnableTimeStamp;
  BOOLEAN EnableWindowScaling;
  BOOLEAN EnableSelectiveAck;
  BOOLEAN EnablePathMtuDiscovery;
};
static_assert(offsetof(EFI_TCP4_OPTION, KeepAliveInterval) == 36);
static_assert(offsetof(EFI_TCP4_OPTION, EnableNagle) == 40);
static_assert(offsetof(EFI_TCP4_OPTION, EnablePathMtuDiscovery) == 44);
static_assert(sizeof(EFI_TCP4_OPTION) == 48);

struct EFI_TCP4_CONFIG_DATA {
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  EFI_TCP4_ACCESS_POINT AccessPoint;
  EFI_TCP4_OPTION* ControlOption;
};
static_assert(offsetof(EFI_TCP4_CONFIG_DATA, AccessPoint) == 2);
static_assert(offsetof(EFI_TCP4_CONFIG_DATA, ControlOption) == 24);
static_assert(sizeof(EFI_TCP4_CONFIG_DATA) == 32);

enum EFI_TCP4_CONNECTION_STATE : UINT32 {
  Tcp4StateClosed,
  Tcp4StateListen,
  Tcp4StateSynSent,
  Tcp4StateSynReceived,
  Tcp4StateEstablished,
  Tcp4StateFinWait1,
  Tcp4StateFinWait2,
  Tcp4StateClosing,
  Tcp4StateTimeWait,
  Tcp4StateCloseWait,
  Tcp4StateLastAck
};
static_assert(sizeof(EFI_TCP4_CONNECTION_STATE) == 4);

// The TCP driver fills Status, then signals Event.
struct EFI_TCP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
};
static_assert(offsetof(EFI_TCP4_COMPLETION_TOKEN, Status) == 8);
static_assert(sizeof(EFI_TCP4_COMPLETION_TOKEN) == 16);

struct EFI_TCP4_CONNECTION_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
};
static_assert(sizeof(EFI_TCP4_CONNECTION_TOKEN) == 16);

struct EFI_TCP4_LISTEN_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  EFI_HANDLE NewChildHandle;
};
static_assert(sizeof(EFI_TCP4_LISTEN_TOKEN) == 24);

struct EFI_TCP4_CLOSE_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  BOOLEAN AbortOnClose;
};
static_assert(offsetof(EFI_TCP4_CLOSE_TOKEN, AbortOnClose) == 16);
static_assert(sizeof(EFI_TCP4_CLOSE_TOKEN) == 24);

struct EFI_TCP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  void* FragmentBuffer;
};
static_assert(offsetof(EFI_TCP4_FRAGMENT_DATA, FragmentBuffer) == 8);
static_assert(sizeof(EFI_TCP4_FRAGMENT_DATA) == 16);

// On completion DataLength and the fragment lengths say how much arrived.
struct EFI_TCP4_RECEIVE_DATA {
  BOOLEAN UrgentFlag;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_TCP4_RECEIVE_DATA, DataLength) == 4);
static_assert(offsetof(EFI_TCP4_RECEIVE_DATA, FragmentCount) == 8);
static_assert(offsetof(EFI_TCP4_RECEIVE_DATA, FragmentTable) == 16);
static_assert(sizeof(EFI_TCP4_RECEIVE_DATA) == 32);

struct EFI_TCP4_TRANSMIT_DATA {
  BOOLEAN Push;
  BOOLEAN Urgent;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_TCP4_TRANSMIT_DATA, Urgent) == 1);
static_assert(offsetof(EFI_TCP4_TRANSMIT_DATA, DataLength) == 4);
static_assert(offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) == 16);
static_assert(sizeof(EFI_TCP4_TRANSMIT_DATA) == 32);

struct EFI_TCP4_IO_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  union {
    EFI_TCP4_RECEIVE_DATA* RxData;
    EFI_TCP4_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(offsetof(EFI_TCP4_IO_TOKEN, Packet) == 16);
static_assert(sizeof(EFI_TCP4_IO_TOKEN) == 24);

struct EFI_TCP4_PROTOCOL {
  // The IPv4, managed-network and network-interface mode records stay opaque:
  // no module of this board asks for them.
  EFI_STATUS(EFIAPI* GetModeData)
  (EFI_TCP4_PROTOCOL* self, EFI_TCP4_CONNECTION_STATE* state, EFI_TCP4_CONFIG_DATA* configData, void* ip4ModeData,
   void* mnpConfigData, void* snpModeData);
  EFI_STATUS(EFIAPI* Configure)(EFI_TCP4_PROTOCOL* self, EFI_TCP4_CONFIG_DATA* configData);
  EFI_STATUS(EFIAPI* Routes)
  (EFI_TCP4_PROTOCOL* self, BOOLEAN deleteRoute, EFI_IPv4_ADDRESS* subnetAddress, EFI_IPv4_ADDRESS* subnetMask,
   EFI_IPv4_ADDRESS* gatewayAddress);
  EFI_STATUS(EFIAPI* Connect)(EFI_TCP4_PROTOCOL* self, EFI_TCP4_CONNECTION_TOKEN* token);
  EFI_STATUS(EFIAPI* Accept)(EFI_TCP4_PROTOCOL* self, EFI_TCP4_LISTEN_TOKEN* token);
  EFI_STATUS(EFIAPI* Transmit)(EFI_TCP4_PROTOCOL* self, EFI_TCP4_IO_TOKEN* token);
  // Returns at once; the token completes when data arrives.
  EFI_STATUS(EFIAPI* Receive)(EFI_TCP4_PROTOCOL* self, EFI_TCP4_IO_TOKEN* token);
  EFI_STATUS(EFIAPI* Close)(EFI_TCP4_PROTOCOL* self, EFI_TCP4_CLOSE_TOKEN* token);
  // Completes the token with EFI_ABORTED when it is still queued; a null token
  // cancels every pending one.
  EFI_STATUS(EFIAPI* Cancel)(EFI_TCP4_PROTOCOL* self, EFI_TCP4_COMPLETION_TOKEN* token);
  EFI_STATUS(EFIAPI* Poll)(EFI_TCP4_PROTOCOL* self);
};
static_assert(offsetof(EFI_TCP4_PROTOCOL, Connect) == 24);
static_assert(offsetof(EFI_TCP4_PROTOCOL, Receive) == 48);
static_assert(offsetof(EFI_TCP4_PROTOCOL, Cancel) == 64);
static_assert(offsetof(EFI_TCP4_PROTOCOL, Poll) == 72);
static_assert(sizeof(EFI_TCP4_PROTOCOL) == 80);

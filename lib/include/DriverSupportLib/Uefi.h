// UEFI and PI types used by the drivers: status values, GUIDs, the system table,
// the boot and runtime services tables in their real layout. Written here from
// what the drivers need; every record that firmware outside this project reads is
// pinned with static_assert. Protocol records live in include/Protocol/, GUIDs of
// variables, HOBs and event groups in include/Guid/.
#pragma once

// Only the compiler's own headers: the firmware build has no C++ library.
#include <stddef.h>

// The x64 UEFI calling convention, in both builds, so that host tests exercise the
// same convention as the firmware.
#define EFIAPI __attribute__((ms_abi))

using UINT8 = __UINT8_TYPE__;
using UINT16 = __UINT16_TYPE__;
using UINT32 = __UINT32_TYPE__;
using UINT64 = __UINT64_TYPE__;
using INT8 = __INT8_TYPE__;
using INT16 = __INT16_TYPE__;
using INT32 = __INT32_TYPE__;
using INT64 = __INT64_TYPE__;
using UINTN = __UINTPTR_TYPE__;
using INTN = __INTPTR_TYPE__;
using BOOLEAN = __UINT8_TYPE__;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// ---------------------------------------------------------------------------
// Status values. A status is a failure exactly when bit 63 is set.

constexpr EFI_STATUS kEfiErrorBit = 0x8000000000000000ull;

// Warnings also leave bit 63 clear, so comparing with EFI_SUCCESS is stricter than testing with
// EFI_ERROR.
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = kEfiErrorBit | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = kEfiErrorBit | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = kEfiErrorBit | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = kEfiErrorBit | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = kEfiErrorBit | 5;
constexpr EFI_STATUS EFI_NOT_READY = kEfiErrorBit | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = kEfiErrorBit | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = kEfiErrorBit | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = kEfiErrorBit | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = kEfiErrorBit | 10;
// The jump from 10 to 13 is deliberate: the codes are fixed by UEFI and not counted up here. Codes
// 11 and 12 exist too, as the name table in Format.cpp shows.
constexpr EFI_STATUS EFI_MEDIA_CHANGED = kEfiErrorBit | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = kEfiErrorBit | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = kEfiErrorBit | 15;
constexpr EFI_STATUS EFI_TIMEOUT = kEfiErrorBit | 18;
constexpr EFI_STATUS EFI_NOT_STARTED = kEfiErrorBit | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = kEfiErrorBit | 20;
constexpr EFI_STATUS EFI_ABORTED = kEfiErrorBit | 21;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = kEfiErrorBit | 26;
// PI range of DXE errors: error bit, bit 61 and code 2.
constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA000000000000002ull;

// Looks at bit 63 alone, so a warning such as 4 counts as no failure, while EFI_NOT_AVAILABLE_YET
// (0xA000000000000002) is a failure because 0xA has its top bit set.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & kEfiErrorBit) != 0; }

// ---------------------------------------------------------------------------
// GUID record: Data1..Data3 little-endian, Data4 as eight bytes in order.

struct EFI_GUID {
  // On x64 a Data1 of 0x12345678 lies in memory as 78 56 34 12, whereas Data4 keeps the order in
  // which it is printed.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// 4 + 2 + 2 + 8 leaves no padding, which lets lookups such as FindConfigurationTable compare whole
// GUIDs byte by byte.
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data4) == 8);

// ---------------------------------------------------------------------------
// Variables, events, task priority, memory types.

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Runtime access is valid only together with boot service access, so both combinations below carry
// the two bits.
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
// What the drivers write: persistent settings and volatile status variables.
constexpr UINT32 kVariablePersistent =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// This is 0x6 against 0x7 for the persistent set. Firmware refuses to rewrite a variable under
// different attributes, which is why WriteVariableReplacing deletes the stored copy first when
// they differ.
constexpr UINT32 kVariableVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_RUNTIME = 0x40000000;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
// The notify function is queued when the event is signalled; with EVT_NOTIFY_WAIT it is queued
// when somebody checks or waits on the event. One event cannot have both bits.
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A complete event type and not a flag to add: 0x201 already contains EVT_NOTIFY_SIGNAL (0x200).
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Also complete in itself: 0x60000202 includes EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL
// (0x200).
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// A higher number interrupts a lower one. RaiseTPL may only go up from the current level, and its
// return value must be handed back to RestoreTPL.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Values count up from zero in the order UEFI fixes, so EfiBootServicesData is 4. Inserting or
// reordering an entry would silently change what the firmware is asked for.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  // PoolAlloc allocates from this type. The operating system may reuse such memory after
  // ExitBootServices, so nothing needed at runtime can live in it.
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,  // memory the platform has not accepted yet; never allocated
  // A count and not a memory type; the assertion below catches an entry added or dropped above it.
  EfiMaxMemoryType
};
static_assert(EfiMaxMemoryType == 16);

// With AllocateMaxAddress and AllocateAddress the memory argument of AllocatePages is also an
// input, holding the highest acceptable address or the exact one; with AllocateAnyPages its
// initial value is ignored.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// AllHandles ignores both protocol and search key, ByRegisterNotify takes the registration value
// from RegisterProtocolNotify as its key, and ByProtocol uses the GUID.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT event, void* context);

// ---------------------------------------------------------------------------
// Tables.

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so changing any entry of a table
  // makes the stored value stale until it is recomputed.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow, since the next field needs 8-byte alignment; that is why
  // PhysicalStart sits at 8.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
// Covers only the fields known here. Firmware may use larger descriptors, so a memory map must be
// walked by the descriptorSize that GetMemoryMap returns and not by this size.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
// 4 + 4 + 1 is 9 bytes, rounded up to 12 by the 4-byte alignment.
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

// OpenProtocol attributes.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // A little-endian 16-bit length that includes this header. Kept as two bytes, it lets the record
  // have alignment 1, because nodes follow each other without padding and may start at odd
  // addresses.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// Only pointers to it appear below, so the incomplete type is enough.
struct EFI_CAPSULE_HEADER;

// Function pointer members are spelled out once, in table order; each slot is a
// pointer-sized field whatever its signature.
struct EFI_BOOT_SERVICES {
  // The header takes 24 bytes, so the slot with zero-based index n lies at 24 + 8 * n.
  // AllocatePool has index 5 and therefore offset 64.
  EFI_TABLE_HEADER Hdr;

  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL newTpl);
  void(EFIAPI* RestoreTPL)(EFI_TPL oldTpl);

  EFI_STATUS(EFIAPI* AllocatePages)
  (EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // A buffer that is too small yields EFI_BUFFER_TOO_SMALL and the needed size. Allocating that
  // buffer can itself grow the map, so callers need some spare room and must be ready to retry.
  EFI_STATUS(EFIAPI* GetMemoryMap)
  (UINTN* memoryMapSize, EFI_MEMORY_DESCRIPTOR* memoryMap, UINTN* mapKey, UINTN* descriptorSize,
   UINT32* descriptorVersion);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE poolType, UINTN size, void** buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* buffer);

  EFI_STATUS(EFIAPI* CreateEvent)
  (UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, void* notifyContext, EFI_EVENT* event);
  // The time is in units of 100 ns, so 10,000 is one millisecond; Stall takes microseconds and
  // SetWatchdogTimer seconds.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN numberOfEvents, EFI_EVENT* event, UINTN* index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT event);

  EFI_STATUS(EFIAPI* InstallProtocolInterface)
  (EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE interfaceType, void* interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)
  (EFI_HANDLE handle, const EFI_GUID* protocol, void* oldInterface, void* newInterface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  // Holds the place at offset 160. Without it RegisterProtocolNotify and every later entry would
  // move down by 8 and calls would reach the wrong service.
  void* Reserved;
  // The event reports installations made after this call, so a protocol that is already present
  // has to be looked up separately.
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
  // The buffer size is in bytes here, whereas LocateHandleBuffer returns a number of handles and
  // allocates the array itself, leaving the caller to release it with FreePool.
  EFI_STATUS(EFIAPI* LocateHandle)
  (EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey, UINTN* bufferSize, EFI_HANDLE* buffer);
  EFI_STATUS(EFIAPI* LocateDevicePath)
  (const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, void* table);

  EFI_STATUS(EFIAPI* LoadImage)
  (BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath, void* sourceBuffer,
   UINTN sourceSize, EFI_HANDLE* imageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16* exitData);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE imageHandle);
  // The key must come from the latest GetMemoryMap call; any allocation since then may make it
  // stale and the call fail. After success no boot service may be called.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE imageHandle, UINTN mapKey);

  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* count);
  EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN timeout, UINT64 watchdogCode, UINTN dataSize, CHAR16* watchdogData);

  EFI_STATUS(EFIAPI* ConnectController)
  (EFI_HANDLE controllerHandle, EFI_HANDLE* driverImageHandle, EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath,
   BOOLEAN recursive);
  EFI_STATUS(EFIAPI* DisconnectController)
  (EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle);

  EFI_STATUS(EFIAPI* OpenProtocol)
  (EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle,
   UINT32 attributes);
  EFI_STATUS(EFIAPI* CloseProtocol)
  (EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)
  (EFI_HANDLE handle, const EFI_GUID* protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entryBuffer, UINTN* entryCount);

  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocolBuffer, UINTN* protocolBufferCount);
  EFI_STATUS(EFIAPI* LocateHandleBuffer)
  (EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey, UINTN* noHandles, EFI_HANDLE** buffer);
  // A null registration asks for the first instance found, the form used by the cached lookups in
  // this library.
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  // Variadic: (handle*, then GUID*, interface pairs, ended by a null GUID).
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* handle, ...);
  // Takes the handle by value, while the install call takes a pointer because a null handle there
  // is replaced with a newly created one.
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);

  EFI_STATUS(EFIAPI* CalculateCrc32)(void* data, UINTN dataSize, UINT32* crc32);

  void(EFIAPI* CopyMem)(void* destination, const void* source, UINTN length);
  // Size comes before value, the reverse of memset. Swapped arguments still compile, as both are
  // integers.
  void(EFIAPI* SetMem)(void* buffer, UINTN size, UINT8 value);
  // The group GUID ties the event to all others of that group, so signalling one signals them all.
  // WatchReadyToBoot relies on this and always supplies a notify function.
  EFI_STATUS(EFIAPI* CreateEventEx)
  (UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const void* notifyContext,
   const EFI_GUID* eventGroup, EFI_EVENT* event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 264);
// Checks at intervals through the table narrow down where a slot was lost or added: LocateProtocol
// has index 37, and 24 + 37 * 8 is 320.
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);
// 44 slots: 24 + 44 * 8 is 376.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);

  EFI_STATUS(EFIAPI* SetVirtualAddressMap)
  (UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, EFI_MEMORY_DESCRIPTOR* virtualMap);
  // Rewrites the pointer in place and works only while a virtual address change is being notified.
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN debugDisposition, void** address);

  // dataSize goes in as the buffer's capacity in bytes and comes out as the size of the data.
  // WriteVariableReplacing passes zero to learn whether a variable exists and how large it is.
  EFI_STATUS(EFIAPI* GetVariable)
  (const CHAR16* variableName, const EFI_GUID* vendorGuid, UINT32* attributes, UINTN* dataSize, void* data);
  // Serves as an iterator: name and GUID go in as the previous result and come out as the next.
  // The first call needs an empty name, and the size is in bytes.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* variableNameSize, CHAR16* variableName, EFI_GUID* vendorGuid);
  // A data size of zero deletes the variable, unless an append or authenticated write is
  // requested.
  EFI_STATUS(EFIAPI* SetVariable)
  (const CHAR16* variableName, const EFI_GUID* vendorGuid, UINT32 attributes, UINTN dataSize, const void* data);

  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* highCount);
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE resetType, EFI_STATUS resetStatus, UINTN dataSize, const void* resetData);

  EFI_STATUS(EFIAPI* UpdateCapsule)
  (EFI_CAPSULE_HEADER** capsuleHeaderArray, UINTN capsuleCount, EFI_PHYSICAL_ADDRESS scatterGatherList);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)
  (EFI_CAPSULE_HEADER** capsuleHeaderArray, UINTN capsuleCount, UINT64* maximumCapsuleSize, EFI_RESET_TYPE* resetType);
  EFI_STATUS(EFIAPI* QueryVariableInfo)
  (UINT32 attributes, UINT64* maximumVariableStorageSize, UINT64* remainingVariableStorageSize,
   UINT64* maximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
// 14 slots: 24 + 14 * 8 is 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// Console protocols appear in the system table; only the input side is used
// (a key read by a prompt), so the output side stays opaque.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extendedVerification);
  // Does not wait: it returns EFI_NOT_READY when no key is pending. To block, pass WaitForKey to
  // WaitForEvent first.
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes of padding follow, which puts the next pointer at 40 and not 36.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Bounds the array below. Both fields can change when a table is installed, so
  // FindConfigurationTable reads them afresh on each search.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// The characters read from the lowest byte up: 0x49 is 'I', 0x42 is 'B', and the top byte 0x54 is
// the final 'T'.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;      // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;     // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// The image entry point every driver exports.
using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

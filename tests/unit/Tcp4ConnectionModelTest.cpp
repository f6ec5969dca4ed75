// The board's TCP connection model answers token calls as OVMF's TCP4 driver
// was seen to answer them (tests/uefi: the FTP downloads in OVMF): a peer on
// the host's loopback, one connection, the tokens handed straight to the
// model's EFI_TCP4_PROTOCOL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "modules/Tcp4Connection.h"
#include "modules/Tcp4Network.h"

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 and the one connection it accepts.
class Peer {
 public:
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    Hang();
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }
  void Accept() {
    Hang();
    connection_ = ::accept(listener_, nullptr, nullptr);
  }
  void Send(const char* text) {
    ASSERT_EQ(::send(connection_, text, std::strlen(text), 0), ssize_t(std::strlen(text)));
  }
  void Hang() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
};

uint32_t Loopback() {
  const uint8_t octets[4] = {127, 0, 0, 1};
  uint32_t address;
  std::memcpy(&address, octets, sizeof address);
  return address;
}

// Any non-null event: the model signals nothing without a board.
EFI_EVENT FakeEvent() { return reinterpret_cast<EFI_EVENT>(uintptr_t(0x1000)); }

struct ReceiveToken {
  explicit ReceiveToken(UINT32 fragment, UINT32 dataLength) {
    data.DataLength = dataLength;
    data.FragmentCount = 1;
    data.FragmentTable[0] = {fragment, bytes};
    token.CompletionToken.Event = FakeEvent();
    token.CompletionToken.Status = EFI_NOT_READY;
    token.Packet.RxData = &data;
  }
  char bytes[64] = {};
  EFI_TCP4_RECEIVE_DATA data{};
  EFI_TCP4_IO_TOKEN token{};
};

struct TransmitToken {
  explicit TransmitToken(UINT32 fragment, UINT32 dataLength) {
    data.Push = 1;
    data.DataLength = dataLength;
    data.FragmentCount = 1;
    data.FragmentTable[0] = {fragment, const_cast<char*>("NOOP\r\n")};
    token.CompletionToken.Event = FakeEvent();
    token.Packet.TxData = &data;
  }
  EFI_TCP4_TRANSMIT_DATA data{};
  EFI_TCP4_IO_TOKEN token{};
};

class Tcp4ConnectionModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(connection.Connect(Loopback(), peer.Port(), Clock::now() + std::chrono::seconds(5)), EFI_SUCCESS);
    peer.Accept();
  }
  // Lets the event loop complete the token once its data is in.
  bool Completes(EFI_TCP4_IO_TOKEN& token) {
    for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
      network.Poll();
      if (token.CompletionToken.Status != EFI_NOT_READY) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  Peer peer;
  sim::Tcp4Network network;
  sim::Tcp4Connection connection{network};
  EFI_TCP4_PROTOCOL* tcp4 = connection.Protocol();
};

TEST_F(Tcp4ConnectionModel, TokensWhoseDataLengthIsNotTheFragmentsSumAreRefused) {
  struct Case {
    UINT32 fragment;
    UINT32 dataLength;
    EFI_STATUS expected;
  };
  for (const Case& c : {Case{6, 5, EFI_INVALID_PARAMETER}, Case{6, 7, EFI_INVALID_PARAMETER},
                        Case{6, 100, EFI_INVALID_PARAMETER}, Case{6, 6, EFI_SUCCESS}}) {
    SCOPED_TRACE(testing::Message() << "fragment " << c.fragment << ", data length " << c.dataLength);
    TransmitToken transmit(c.fragment, c.dataLength);
    EXPECT_EQ(tcp4->Transmit(tcp4, &transmit.token), c.expected);
    ReceiveToken receive(c.fragment, c.dataLength);
    EXPECT_EQ(tcp4->Receive(tcp4, &receive.token), c.expected);
    EXPECT_EQ(connection.PendingReceives(), c.expected == EFI_SUCCESS ? 1u : 0u);
    tcp4->Cancel(tcp4, nullptr);
  }
}

TEST_F(Tcp4ConnectionModel, ReceiveAfterThePeerClosedAndAllIsReadFailsAtOnce) {
  peer.Send("221 Bye\r\n");
  peer.Hang();
  // What was sent before the close still comes through a token.
  ReceiveToken first(sizeof first.bytes, sizeof first.bytes);
  ASSERT_EQ(tcp4->Receive(tcp4, &first.token), EFI_SUCCESS);
  ASSERT_TRUE(Completes(first.token));
  EXPECT_EQ(first.token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(std::string(first.bytes, first.data.DataLength), "221 Bye\r\n");
  // Then the call itself says the peer is gone, with no token left queued.
  for (int i = 0; i < 2; ++i) {
    ReceiveToken next(sizeof next.bytes, sizeof next.bytes);
    EXPECT_EQ(tcp4->Receive(tcp4, &next.token), EFI_CONNECTION_FIN);
    EXPECT_EQ(connection.PendingReceives(), 0u);
    EXPECT_EQ(next.token.CompletionToken.Status, EFI_NOT_READY);
  }
}

TEST_F(Tcp4ConnectionModel, AfterCloseTransmitAndReceiveAreRefusedAndCloseCompletesAgain) {
  EFI_TCP4_CLOSE_TOKEN close{};
  close.CompletionToken.Event = FakeEvent();
  close.CompletionToken.Status = EFI_NOT_READY;
  ASSERT_EQ(tcp4->Close(tcp4, &close), EFI_SUCCESS);
  EXPECT_EQ(close.CompletionToken.Status, EFI_SUCCESS);

  ReceiveToken receive(8, 8);
  EXPECT_EQ(tcp4->Receive(tcp4, &receive.token), EFI_ACCESS_DENIED);
  TransmitToken transmit(6, 6);
  EXPECT_EQ(tcp4->Transmit(tcp4, &transmit.token), EFI_ACCESS_DENIED);
  EFI_TCP4_CLOSE_TOKEN again{};
  again.CompletionToken.Event = FakeEvent();
  again.CompletionToken.Status = EFI_NOT_READY;
  EXPECT_EQ(tcp4->Close(tcp4, &again), EFI_SUCCESS);
  EXPECT_EQ(again.CompletionToken.Status, EFI_SUCCESS);

  // Connected again by its transport, the connection takes tokens again; one
  // the transport disconnected itself is merely not started.
  ASSERT_EQ(connection.Connect(Loopback(), peer.Port(), Clock::now() + std::chrono::seconds(5)), EFI_SUCCESS);
  peer.Accept();
  EXPECT_EQ(tcp4->Receive(tcp4, &receive.token), EFI_SUCCESS);
  connection.Disconnect();
  ReceiveToken later(8, 8);
  EXPECT_EQ(tcp4->Receive(tcp4, &later.token), EFI_NOT_STARTED);
  EXPECT_EQ(tcp4->Close(tcp4, &again), EFI_NOT_STARTED);
}

}  // namespace

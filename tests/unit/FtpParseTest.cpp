// The FTP driver's text handling on plain buffers: case-blind comparison, the
// end of a reply, the remote path split, the passive reply and the size fact
// of a listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FtpParse.h"

namespace {

TEST(FtpParse, CompareNoCaseReturnsTheBytesLeftFromTheFirstDifference) {
  struct Case {
    const char* left;
    const char* right;
    UINTN count;
    UINTN expected;
  };
  const Case cases[] = {
      {"size=", "SIZE=", 5, 0},
      {"SIZE=", "size=", 5, 0},
      {"SiZe=", "sIzE=", 5, 0},
      {"sizx=", "size=", 5, 2},  // only the fourth byte differs
      {"xize=", "size=", 5, 5},
      {"size=", "size:", 5, 1},
      {"abc", "xyz", 0, 0},
      // Only a to z are folded: "@" (0x40) and "`" (0x60) stay different, as
      // do "[" and "{".
      {"@", "`", 1, 1},
      {"[", "{", 1, 1},
      // A NUL is compared like any other byte.
      {"a\0b", "A\0c", 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareNoCase(c.left, c.right, c.count), c.expected) << c.left << " / " << c.right;
  }
}

// A reply ends at the LF of its final line: the first line, unless that opens
// a multi-line reply ("ddd-"), which ends at the first later line that starts
// with the same code and a blank.
TEST(FtpParse, ReplyLengthEndsAtTheFinalLine) {
  struct Case {
    std::string reply;
    UINTN length;  // 0: not complete yet
    UINTN finalLine;
  };
  const std::string multi = "230-Hello\r\n";
  const Case cases[] = {
      {"", 0, 0},
      {"331 Password required.", 0, 0},
      {"331 Password required.\r", 0, 0},
      {"331 Password required.\r\n", 24, 0},
      {"331 ok\n", 7, 0},  // a bare LF ends a line too
      {"331 ok\r\n230 more\r\n", 8, 0},
      {"\r\n", 2, 0},  // not a reply a server sends, but complete: judged and refused
      {"33-x\r\n", 6, 0},
      {"331x\r\n", 6, 0},
      {"3a1-x\r\n331 y\r\n", 7, 0},  // a code is three digits, each of them
      {"a31-x\r\na31 y\r\n", 7, 0},
      {"33a-x\r\n33a y\r\n", 7, 0},
      {multi, 0, 0},
      {multi + "230 in\r", 0, 0},
      {multi + "230 in\r\n", 19, 11},
      {multi + "230 in\r\nxyz", 19, 11},
      {"230-\n230 \n", 10, 5},  // the shortest lines at both ends
      {"230-\n230\n230 \n", 14, 9},
      {multi + "230-more\r\n 230 inside\r\n231 other\r\n230 end\r\n", 54, 45},
      {multi + "230\r\n230x\r\n230 end\r\n", 31, 22},
      {multi + "231 other\r\n", 0, 0},
      {"230-a\r\n230-b\r\n", 0, 0},
  };
  for (const Case& c : cases) {
    UINTN finalLine = 999;
    EXPECT_EQ(ReplyLength(c.reply.data(), c.reply.size(), &finalLine), c.length) << c.reply;
    if (c.length != 0) {
      EXPECT_EQ(finalLine, c.finalLine) << c.reply;
      // Exactly the reply's bytes are enough; one fewer is not.
      EXPECT_EQ(ReplyLength(c.reply.data(), c.length, &finalLine), c.length) << c.reply;
      EXPECT_EQ(ReplyLength(c.reply.data(), c.length - 1, &finalLine), 0u) << c.reply;
    }
  }
}

TEST(FtpParse, SplitRemotePathAtTheLastSlash) {
  struct Case {
    std::string path;
    EFI_STATUS status;
    std::string directory;
    std::string file;
  };
  const Case cases[] = {
      {"pub/fw/image.bin", EFI_SUCCESS, "pub/fw/", "image.bin"},
      {"/image.bin", EFI_SUCCESS, "/", "image.bin"},
      {"image.bin", EFI_NOT_FOUND, "", "image.bin"},
      {"pub/fw/", EFI_SUCCESS, "pub/fw/", ""},
      {"", EFI_NOT_FOUND, "", ""},
      {std::string(255, 'd'), EFI_NOT_FOUND, "", std::string(255, 'd')},
      {std::string(254, 'd') + "/" + std::string(255, 'f'), EFI_SUCCESS, std::string(254, 'd') + "/",
       std::string(255, 'f')},
      // A part of 256 characters or more has no room for its NUL.
      {std::string(256, 'f'), EFI_BUFFER_TOO_SMALL, "", ""},
      {std::string(255, 'd') + "/f", EFI_BUFFER_TOO_SMALL, "", ""},
  };
  for (const Case& c : cases) {
    // Guard bytes behind each buffer catch a write past its 256 bytes.
    std::vector<CHAR8> directory(kPathPartSize + 16, '#');
    std::vector<CHAR8> file(kPathPartSize + 16, '#');
    EXPECT_EQ(SplitRemotePath(c.path.c_str(), directory.data(), file.data()), c.status) << c.path;
    EXPECT_EQ(std::string(directory.data()), c.directory) << c.path;
    EXPECT_EQ(std::string(file.data()), c.file) << c.path;
    EXPECT_EQ(std::string(directory.begin() + kPathPartSize, directory.end()), std::string(16, '#'));
    EXPECT_EQ(std::string(file.begin() + kPathPartSize, file.end()), std::string(16, '#'));
  }
}

TEST(FtpParse, PassiveReplyGivesAddressBytesInOrderAndTheHostOrderPort) {
  struct Case {
    std::string reply;
    EFI_STATUS status;
    std::vector<UINT8> address;
    UINT16 port;
  };
  const Case cases[] = {
      {"227 Entering Passive Mode (192,168,1,20,195,80)\r\n", EFI_SUCCESS, {192, 168, 1, 20}, 50000},
      {"227 Entering passive mode (127,0,0,1,187,53).\r\n", EFI_SUCCESS, {127, 0, 0, 1}, 187 * 256 + 53},
      // Each field that begins with a blank reads as 0.
      {"227 Entering Passive Mode (192, 168, 1, 20, 195, 80)\r\n", EFI_SUCCESS, {192, 0, 0, 0}, 0},
      // Only the low eight bits of a field count.
      {"227 =(300,1,2,3,256,300)\r\n", EFI_SUCCESS, {44, 1, 2, 3}, 44},
      // Parentheses before the list do not count as its start.
      {"227 ok (see below) (10,0,0,1,0,21)\r\n", EFI_NOT_FOUND, {}, 0},
      {"227 Entering Passive Mode =127,0,0,1,4,1\r\n", EFI_NOT_FOUND, {}, 0},
      {"227 Entering, Passive Mode (127,0,0,1,4,1)\r\n", EFI_NOT_FOUND, {}, 0},
      {"227 Entering Passive Mode (127,0,0,1,4)\r\n", EFI_NOT_FOUND, {}, 0},
      {"227 Entering Passive Mode (127,0,0,1,4,1,9)\r\n", EFI_NOT_FOUND, {}, 0},
      {"\r\n227 (127,0,0,1,4,1)\r\n", EFI_NOT_FOUND, {}, 0},
      // Nothing after the CR is looked at.
      {"227 Entering Passive Mode\r\n(127,0,0,1,4,1)\r\n", EFI_NOT_FOUND, {}, 0},
      // Seven separators, but the list after the last "(" is short: the fields
      // would have to be read past the end of the reply.
      {"227 a,b,c (1,2,3,4)\r\n", EFI_NOT_FOUND, {}, 0},
      {"227 a,b,c,d,e,f (1)\r\n", EFI_NOT_FOUND, {}, 0},
      {"", EFI_NOT_FOUND, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<CHAR8> reply(c.reply.begin(), c.reply.end());
    reply.push_back(0);
    UINT32 address = 0xDEADBEEF;
    UINT16 port = 0xBEEF;
    EXPECT_EQ(ParsePassiveReply(reply.data(), &address, &port), c.status) << c.reply;
    if (c.status == EFI_SUCCESS) {
      UINT8 bytes[4];
      std::memcpy(bytes, &address, 4);
      EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 4), c.address) << c.reply;
      EXPECT_EQ(port, c.port) << c.reply;
    }
  }
}

TEST(FtpParse, PassiveReplyTurnsSeparatorsUpToTheCrIntoNul) {
  std::string text = "227 x (1,2,3,4,5,6)\r\n(,)";
  std::vector<CHAR8> reply(text.begin(), text.end());
  reply.push_back(0);
  UINT32 address;
  UINT16 port;
  ASSERT_EQ(ParsePassiveReply(reply.data(), &address, &port), EFI_SUCCESS);
  EXPECT_EQ(std::string(reply.data(), reply.size() - 1), std::string("227 x (1\0002\0003\0004\0005\0006\0\r\n(,)", 24));
}

TEST(FtpParse, SizeFactIsTheFirstOneAmongTheFactsInTheGivenBytes) {
  struct Case {
    std::string reply;
    size_t length;  // bytes given; npos: all
    EFI_STATUS status;
    UINT32 size;
  };
  const auto all = std::string::npos;
  const Case cases[] = {
      {"250-Listing a\r\n modify=1;perm=r;size=10485760;type=file; a\r\n250 End\r\n", all, EFI_SUCCESS, 10485760},
      {"250-Listing a\r\n Size=0;type=file; a\r\n250 End\r\n", all, EFI_SUCCESS, 0},
      {"250-Listing a\r\n SIZE=7;type=file; a\r\n250 End\r\n", all, EFI_SUCCESS, 7},
      // A pathname, on the first line or after the facts, is no fact.
      {"250-Listing size=3\r\n size=9;type=file; size=3\r\n250 End\r\n", all, EFI_SUCCESS, 9},
      {"250-Listing pub/size=0.bin\r\n type=file;size=5000; pub/size=0.bin\r\n250 End\r\n", all, EFI_SUCCESS, 5000},
      {"250-Listing size=0.bin\r\n type=file;perm=r; size=0.bin\r\n250 End\r\n", all, EFI_NOT_FOUND, 0},
      // A fact starts the facts or follows a ";": "filesize=" is another fact.
      {"250-Listing a\r\n x.filesize=4;size=8; a\r\n250 End\r\n", all, EFI_SUCCESS, 8},
      // A server that leaves out the blank before the facts.
      {"250-Listing a\r\ntype=file;size=12; a\r\n250 End\r\n", all, EFI_SUCCESS, 12},
      // 2^32 and more wrap.
      {" size=4294967296;", all, EFI_SUCCESS, 0},
      {" size=4294967301;", all, EFI_SUCCESS, 5},
      {"250-Listing a\r\n type=file;perm=r; a\r\n250 End\r\n", all, EFI_NOT_FOUND, 0},
      {"500 Unknown command.\r\n", all, EFI_NOT_FOUND, 0},
      // The fact must lie whole within the given length, and its digits end there.
      {" size=1234;", 5, EFI_NOT_FOUND, 0},
      {" size=1234;", 6, EFI_SUCCESS, 0},
      {" size=1234;", 8, EFI_SUCCESS, 12},
      {"", 0, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    const size_t length = c.length == all ? c.reply.size() : c.length;
    // No NUL behind the given bytes: digits there must not be read.
    std::vector<CHAR8> reply(c.reply.begin(), c.reply.end());
    reply.insert(reply.end(), {'9', '9', '9'});
    UINT32 size = 0xFFFF;
    EXPECT_EQ(ParseSizeFact(reply.data(), length, &size), c.status) << c.reply << " (" << length << ")";
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(size, c.size) << c.reply << " (" << length << ")";
    }
  }
}

}  // namespace

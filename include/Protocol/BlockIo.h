// Block I/O protocol: sector reads and writes of one medium. Producer: the disk bus drivers (simulator: IdeBus,
// AhciBus) on each readable drive; consumers: the partition and file system drivers. DrivePasswordDxe only looks for
// it, to know whether an unlocked IDE drive still needs connecting.
#pragma once

#include <DriverSupportLib/Uefi.h>

// A block number on the medium.
using EFI_LBA = UINT64;

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  EFI_LBA LastBlock;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 32);

struct EFI_BLOCK_IO_PROTOCOL;

using EFI_BLOCK_RESET = EFI_STATUS(EFIAPI*)(EFI_BLOCK_IO_PROTOCOL* self, BOOLEAN extendedVerification);
using EFI_BLOCK_READ = EFI_STATUS(EFIAPI*)(EFI_BLOCK_IO_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, UINTN bufferSize,
                                           void* buffer);
using EFI_BLOCK_WRITE = EFI_STATUS(EFIAPI*)(EFI_BLOCK_IO_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, UINTN bufferSize,
                                            const void* buffer);
using EFI_BLOCK_FLUSH = EFI_STATUS(EFIAPI*)(EFI_BLOCK_IO_PROTOCOL* self);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Reset) == 16);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, WriteBlocks) == 32);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;

// 964E5B21-6459-11D2-8E39-00A0C969723B
constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

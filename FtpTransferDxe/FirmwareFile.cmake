# The entry only installs the protocol; the socket transport is located when a
# caller creates an instance.
firmware_file(FtpTransferDxe
  FILE_GUID 2D8AE721-266B-4301-9BF3-EC1039FDFABC
  CONSUMES
  PRODUCES FTP_TRANSFER_PROTOCOL_GUID)

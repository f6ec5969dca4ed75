# At entry the driver reads "MemCeil.", records the P-states in Setup and applies
# and withdraws a tuning request ("TORVELIX"): non-volatile writes.
firmware_file(ApuTuneDxe
  FILE_GUID 10CFB791-2986-48C3-A6DF-6CF17C2225B4
  CONSUMES EFI_VARIABLE_ARCH_PROTOCOL_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID
  PRODUCES)

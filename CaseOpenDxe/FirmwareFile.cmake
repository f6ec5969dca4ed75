# At entry the driver reads and rewrites Setup, writes "CaseOpenVsSetup" and may
# report an opened case: it needs the variable services, with non-volatile
# writes, and the status code protocol.
firmware_file(CaseOpenDxe
  FILE_GUID 0C24808F-A675-41FA-9022-5104458AF641
  CONSUMES EFI_VARIABLE_ARCH_PROTOCOL_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID
           EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID
  PRODUCES)

# At entry the driver reads Setup. The gating protocol is only looked for: its
# absence is a state the driver handles, so it is no dependency.
firmware_file(SbRevisionDxe
  FILE_GUID 951EB621-8366-4D45-B25D-D61DCADF5B56
  CONSUMES EFI_VARIABLE_ARCH_PROTOCOL_GUID
  PRODUCES SB_VARIANT1_MARKER_PROTOCOL_GUID SB_VARIANT2_MARKER_PROTOCOL_GUID)

# At entry the driver reads "ZebAgesaSetup", fetches tables from the processor
# code's table source and installs them (it returns at once without either
# protocol), reads the time and writes the memory-restore variables.
firmware_file(MemRestoreDxe
  FILE_GUID 95527CB0-6EF3-4DC8-B3FE-A72E1C13F33F
  CONSUMES EFI_VARIABLE_ARCH_PROTOCOL_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID
           EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID PROCESSOR_TABLE_SOURCE_PROTOCOL_GUID
           EFI_ACPI_TABLE_PROTOCOL_GUID
  PRODUCES)

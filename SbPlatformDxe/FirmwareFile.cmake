# At entry the driver reports its progress code, clears the non-volatile
# "CAPSULE_2_FLAG", writes "IsaIrqMask", keeps the S3 save state for the I/O APIC
# records, programs chipset registers through the root bridge with boot-script
# records (a missing root bridge or boot-script-save protocol halts the boot) and
# patches the interrupt-routing data before anyone builds routing from it. It
# waits with notifications for the CPU protocol, PCI I/O, ACPI support, USB and
# the embedded image, so those are no dependencies; the policy protocol is
# located only when the port-number service is called.
firmware_file(SbPlatformDxe
  FILE_GUID 4EF35633-8AAB-43A1-96E7-5613ADFEF0CC
  CONSUMES EFI_VARIABLE_ARCH_PROTOCOL_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID
           EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID EFI_S3_SAVE_STATE_PROTOCOL_GUID
           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID
           kInterruptRoutingDataProtocolGuid
  PRODUCES EFI_LEGACY_8259_PROTOCOL_GUID EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID EFI_TIMER_ARCH_PROTOCOL_GUID
           SB_PORT_NUMBER_PROTOCOL_GUID)

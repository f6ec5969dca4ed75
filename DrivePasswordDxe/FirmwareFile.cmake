# At entry the driver locates SMM control and gives up without it. Passwords are
# stored when a bus driver calls its interfaces, and the boot-script protocol is
# looked for at ready-to-boot, so neither is needed at entry.
firmware_file(DrivePasswordDxe
  FILE_GUID B1C6D4ED-6B36-4712-84FA-F5AA9009F87B
  CONSUMES EFI_SMM_CONTROL2_PROTOCOL_GUID
  PRODUCES DRIVE_SECURITY_HOOK_PROTOCOL_GUID)

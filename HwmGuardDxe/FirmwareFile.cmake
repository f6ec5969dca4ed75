# At entry the driver reads the CMOS mark, installs the badging interface and
# waits for the trigger protocol with a notification; Setup, the console and the
# firmware volumes are used later, by the prompt and the picture.
firmware_file(HwmGuardDxe
  FILE_GUID 2B5DC10B-1049-4F73-BAC9-B2922223C09F
  CONSUMES
  PRODUCES EFI_OEM_BADGING_PROTOCOL_GUID)

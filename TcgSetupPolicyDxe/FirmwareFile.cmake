# At entry the driver reads its two flags and Setup, and rewrites Setup when the
# TPM is disallowed.
firmware_file(TcgSetupPolicyDxe
  FILE_GUID B55C1594-8656-4E12-91ED-CFF2A3C7AC33
  CONSUMES EFI_VARIABLE_ARCH_PROTOCOL_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID
  PRODUCES TCG_SETUP_POLICY_PROTOCOL_GUID)

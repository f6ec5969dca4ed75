# At entry the driver maps Setup into the policy record; published before the
# variable services run, the record would say Setup is missing. The hooks locate
# the root bridge and the S3 save state when they are called, not at entry.
firmware_file(SbPolicyDxe
  FILE_GUID 0A1B951B-D22D-4715-98CB-3ABE6EAA88D4
  CONSUMES EFI_VARIABLE_ARCH_PROTOCOL_GUID
  PRODUCES SB_POLICY_PROTOCOL_GUID)

// boardsim drive: the board's drives through DRIVE_SECURITY_PROTOCOL, as a password prompt would use it. Steps run
// in order in one boot of DrivePasswordDxe on the board (reboot and s3 move to the next boot or through S3):
//
//   status                          every drive's security state, whether it reads, the stored variables
//   set:DRIVE[:master][:max][:id=N] a user (or master) password; max: level maximum; id: master identifier
//   unlock:DRIVE[:master]           unlock with a password
//   disable:DRIVE[:master]          disable the user password
//   freeze:DRIVE                    freeze the drive's security until its next power cycle
//   erase:DRIVE[:master][:enhanced] erase the whole drive
//   reboot                          end the boot and boot again: the drives power-cycle
//   s3                              suspend and resume: the boot script's SMI has SMM unlock what it was given
//
// Passwords are asked on the terminal without echo (a new one twice), or read one line per step from standard input;
// they are never printed. An empty password, or one longer than 32 bytes, fails its step with nothing sent to the
// drive; end of input or Ctrl-C at the prompt stops the run there. Every step's drive is checked before the first
// step runs. With --state DIR the NVRAM and each drive's medium (with its passwords) live in DIR between runs.
#pragma once

#include <string>
#include <vector>

struct DriveOptions {
  std::vector<std::string> steps;  // empty: status
  std::vector<std::string> profileValues;
  std::string stateDirectory;
  std::string imageDirectory;
  bool passwordStdin = false;
  bool log = false;
};

// The exit status: 0, 1 when a step failed, 2 for a bad option or step or when the input ended at a prompt. A
// Ctrl-C at a prompt ends the program by that signal once the boot is wound up.
int RunDrive(const DriveOptions& options);

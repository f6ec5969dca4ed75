// boardsim: boots driver images on the simulated board and prints the boot log.
//
//   boardsim boot                                  the build's firmware volume, dispatched,
//                                                  on the default board
//   boardsim boot --all-images                     every driver in the build's order, no volume
//   boardsim boot CaseOpenDxe --profile case-open=1 --setup 422=1
//   boardsim boot --nvram build/nvram.bin ...      NVRAM kept between runs
//   boardsim boot --acpi-dir out/ --picture out/warning.jpg    tables and picture written out
//   boardsim boot --volume other.fv                the drivers of another firmware volume,
//                                                  each once its dependencies hold
//   boardsim fetch ftp://user:password@127.0.0.1:2121/pub/image.bin -o image.bin
//                                                  one file through FtpTransferDxe
//   boardsim drive set:ahci0 reboot status unlock:ahci0 s3 status
//                                                  the drives' passwords through DrivePasswordDxe
//   boardsim replay tests/hwdiff/scripts/pit.replay  a script of chip accesses on the ovmf-q35 board
//   boardsim record SbPlatformDxe -o sb.replay     a boot's chip accesses as such a script
#include <CLI/CLI.hpp>

#include <cstdlib>

#include "BootCommand.h"
#include "DriveCommand.h"
#include "FetchCommand.h"
#include "ReplayCommand.h"
#include "board/BoardProfile.h"
#include "modules/SocketTransport.h"

int main(int argc, char** argv) {
  CLI::App app{"Boots UEFI driver images on the simulated board and prints what happened."};
  app.require_subcommand(1);

  CLI::App* boot = app.add_subcommand(
      "boot", "Boot driver images (default: the build's firmware volume, dispatched) and print the boot log");
  BootOptions bootOptions;
  boot->add_option("images", bootOptions.images, "Driver images to start in order: names or paths to .so files");
  std::string boards;
  for (const std::string& name : sim::BoardProfile::Names()) boards += (boards.empty() ? "" : ", ") + name;
  boot->add_option("--board", bootOptions.board,
                   "The board profile to start from (" + boards + "; default: default); --profile changes it");
  std::string profileHelp = "Board profile value KEY=VALUE (repeatable):";
  for (const auto& [key, help] : sim::BoardProfile::Keys()) {
    profileHelp += "\n  ";
    profileHelp += key;
    profileHelp += "  ";
    profileHelp += help;
  }
  boot->add_option("--profile,-p", bootOptions.profileValues, profileHelp)->take_all()->allow_extra_args(false);
  boot->add_option("--setup,-s", bootOptions.setupBytes, "Set one Setup byte before the boot: OFFSET=BYTE (repeatable)")
      ->allow_extra_args(false);
  boot->add_option("--var", bootOptions.variables,
                   "Preset a variable: NAME:GUID[:ATTRIBUTES]=HEX or NAME:GUID[:ATTRIBUTES]=@FILE (repeatable)")
      ->allow_extra_args(false);
  boot->add_option("--nvram", bootOptions.nvram, "NVRAM file that keeps non-volatile variables between runs");
  boot->add_option("--images-dir", bootOptions.imageDirectory, "Directory of the host-built driver images");
  boot->add_option("--volume", bootOptions.volume,
                   "Dispatch the driver files of this firmware volume instead of the build's\n"
                   "(build/firmware/BoardDrivers.fv): each starts, as the host image of its name, once its\n"
                   "dependency expression holds");
  boot->add_flag("--all-images", bootOptions.allImages,
                 "Start every driver of the build in the build's order, without the volume's dispatcher");
  boot->add_flag("--trace", bootOptions.trace,
                 "Show every port, MMIO, PCI configuration and MSR access in the log, where it happened, with the "
                 "image that made it and the device it reached; every line with its board time");
  boot->add_flag("--times,!--no-times", bootOptions.times,
                 "Start every log line with its board time in seconds (the default; --no-times leaves it out)");
  boot->add_option("--trace-json", bootOptions.traceJson,
                   "Write the log and the trace to FILE, one JSON object a line (implies the trace, not --trace's "
                   "output)");
  boot->add_option("--timeline", bootOptions.timeline,
                   "Write the boot's timeline to FILE: Chrome trace events JSON (Perfetto opens it), or a picture "
                   "when FILE ends in .svg");
  boot->add_option("--time-limit", bootOptions.timeLimitSeconds,
                   "Seconds of processor time the boot may take; a boot still running then is stopped with a\n"
                   "report of where (0: no limit)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            return *end == '\0' && seconds >= 0 && seconds <= 1e6
                       ? std::string()
                       : "takes seconds from 0 to 1000000, not '" + text + "'";
          },
          "SECONDS"))
      ->capture_default_str();
  boot->add_option("--acpi-dir", bootOptions.acpiDirectory,
                   "Write the ACPI tables installed this boot into this directory (those given to the ACPI "
                   "support protocol as SIGNATURE.dat, for iasl -d)");
  boot->add_option("--picture", bootOptions.picturePath,
                   "Write the picture the boot-logo code got from a badging protocol here");
  boot->add_option("--state-json", bootOptions.stateJson,
                   "Write what the boot left as JSON: each image's status, every variable (a drive password's\n"
                   "size only), the handles per protocol, and the same count after a boot of no images on the\n"
                   "same board");
  boot->add_option("--interface", bootOptions.interfaces,
                   "With --state-json: also write the first BYTES bytes of the interface on every handle of\n"
                   "this protocol (null for none), after the boot and after a boot of no images: GUID:BYTES\n"
                   "(repeatable)")
      ->allow_extra_args(false);

  CLI::App* fetch =
      app.add_subcommand("fetch", "Download one file from an FTP server through FtpTransferDxe on the simulated board");
  FetchOptions fetchOptions;
  fetchOptions.bufferSize = sim::SocketTransport::kDefaultBufferSize;
  fetch
      ->add_option("url", fetchOptions.url,
                   "ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH; HOST is an IPv4 address or localhost. Without a\n"
                   "user: anonymous. A user without a password is asked for it on the terminal (not echoed).\n"
                   "PATH is taken from the login folder; a second slash (ftp://host//pub/x) makes it absolute.")
      ->required();
  fetch->add_option("--output,-o", fetchOptions.output, "File to write (default: the file name of the path)");
  fetch->add_flag("--password-stdin", fetchOptions.passwordStdin, "Read the password from the first line of stdin");
  fetch->add_option("--images-dir", fetchOptions.imageDirectory, "Directory of the host-built driver images");
  fetch
      ->add_option("--buffer-size", fetchOptions.bufferSize,
                   "Command buffer size the socket transport announces to the driver")
      ->check(CLI::Range(16u, 65536u));
  fetch->add_flag("--quiet,-q", fetchOptions.quiet, "No progress bar and no summary line");
  fetch->add_flag("--log", fetchOptions.log, "Print the boot log afterwards");

  CLI::App* drive = app.add_subcommand(
      "drive",
      "Set, unlock, disable, freeze and erase the drives' passwords through DrivePasswordDxe, as a prompt would");
  DriveOptions driveOptions;
  drive->add_option("steps", driveOptions.steps,
                    "Steps in order (default: status):\n"
                    "  status                           every drive's state, whether it reads, the stored passwords\n"
                    "  set:DRIVE[:master][:max][:id=N]  set the user (or master) password; max: level maximum\n"
                    "  unlock:DRIVE[:master]            unlock the drive\n"
                    "  disable:DRIVE[:master]           disable the user password\n"
                    "  freeze:DRIVE                     freeze the drive's security until its next power cycle\n"
                    "  erase:DRIVE[:master][:enhanced]  erase the whole drive\n"
                    "  reboot                           boot again: the drives power-cycle and lock\n"
                    "  warm-reboot                      the OS resets warm: an AHCI drive that keeps its settings\n"
                    "                                   stays as it was, the others lock\n"
                    "  s3                               suspend and resume: SMM unlocks the drives it knows, then\n"
                    "                                   freezes them all\n"
                    "DRIVE is a name of the profile's drives list (ahci0, ide1.0 on the default board).\n"
                    "A password has 1 to 32 bytes; a new one is asked twice. Steps are checked before the first runs.");
  std::string driveProfileHelp = "Board profile value KEY=VALUE (repeatable); see boot --help";
  drive->add_option("--profile,-p", driveOptions.profileValues, driveProfileHelp)->take_all()->allow_extra_args(false);
  drive->add_option("--state", driveOptions.stateDirectory,
                    "Directory that keeps the NVRAM and the drives (media and passwords) between runs; what the\n"
                    "tool creates there only its owner may read");
  drive->add_flag("--password-stdin", driveOptions.passwordStdin,
                  "Read each step's password from a line of stdin instead of the terminal (set: one line)");
  drive->add_option("--images-dir", driveOptions.imageDirectory, "Directory of the host-built driver images");
  drive->add_flag("--log", driveOptions.log, "Print the boot log afterwards");

  CLI::App* replayCommand = app.add_subcommand(
      "replay", "Replay scripts of port and memory accesses to the legacy chips, printing every read");
  ReplayOptions replayOptions;
  replayCommand
      ->add_option("scripts", replayOptions.scripts, "Scripts (tests/hwdiff/ReplayScript.h), each on a fresh board")
      ->required();
  replayCommand->add_option("--board", replayOptions.board, "The board profile (default: ovmf-q35)");
  replayCommand->add_option("--profile,-p", replayOptions.profileValues, "Board profile value KEY=VALUE (repeatable)")
      ->take_all();

  CLI::App* record = app.add_subcommand(
      "record", "Boot driver images and write their accesses to the legacy chips as a replay script");
  RecordOptions recordOptions;
  record->add_option("images", recordOptions.images, "Driver images to start in order")->required();
  record->add_option("--output,-o", recordOptions.output, "The script to write")->required();
  record->add_option("--board", recordOptions.board, "The board profile (default: default)");
  record->add_option("--profile,-p", recordOptions.profileValues, "Board profile value KEY=VALUE (repeatable)")
      ->take_all();
  record->add_option("--images-dir", recordOptions.imageDirectory, "Directory of the host-built driver images");

  CLI11_PARSE(app, argc, argv);

  if (boot->parsed()) {
    return RunBoot(bootOptions);
  }
  if (fetch->parsed()) {
    return RunFetch(fetchOptions);
  }
  if (drive->parsed()) {
    return RunDrive(driveOptions);
  }
  if (replayCommand->parsed()) {
    return RunReplay(replayOptions);
  }
  if (record->parsed()) {
    return RunRecord(recordOptions);
  }
  return 0;
}

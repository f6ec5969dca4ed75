/*
 * Turns the step texts into Step records, checks the whole plan against the board profile, then
 * boots a simulated board and runs the steps in order through one DriveSession. The session finds
 * a drive's security protocol on its handle and calls it inside the running boot; status also asks
 * the simulated drive directly. Whether a boot is running is the state the session's methods
 * share: reboot ends one and starts the next, while s3 leaves none. Step results of 0 and 1 let
 * the run go on, 2 ends it, and the highest becomes the exit status. The profile, state directory
 * and NVRAM file must be in place before the first boot.
 */
#include "DriveCommand.h"

#include <Guid/DrivePasswordVariable.h>
#include <Protocol/DriveSecurity.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "PasswordPrompt.h"
#include "board/Board.h"
#include "core/Guid.h"
#include "core/StatusText.h"

namespace {

constexpr const char* kDriverImage = "DrivePasswordDxe";

// One parsed step. The text is kept as typed because messages and prompts quote it; the drive
// stays empty for actions that take none.
struct Step {
  std::string text;
  std::string action;
  std::string drive;
  bool master = false;
  bool maximum = false;
  bool enhanced = false;
  // Stays 0 when no id= is given; only SetPassword receives it.
  uint16_t identifier = 0;
};

// The list of drive actions, which ParseStep also uses to tell known steps from unknown ones. An
// action added here needs its own call in DriveSession::Run too, or its status stays
// EFI_NOT_STARTED.
bool NeedsDrive(const std::string& action) {
  return action == "set" || action == "unlock" || action == "disable" || action == "freeze" || action == "erase";
}

// reboot: the board is powered off and on between the boots; warm-reboot: the operating system resets it warm.
bool IsReboot(const std::string& action) { return action == "reboot" || action == "warm-reboot"; }

// Freeze names a drive but is sent without a password, so nothing is asked for it.
bool NeedsPassword(const std::string& action) { return NeedsDrive(action) && action != "freeze"; }

// Checks form only: whether the drive exists is left to CheckPlan, which has the profile. On
// false, error is filled and the step may be half set, so the caller must drop it.
bool ParseStep(const std::string& text, Step* step, std::string* error) {
  std::vector<std::string> parts;
  // Splits at every colon: "set:disk0:id=5" gives "set", "disk0" and "id=5". There is at least one
  // part even for an empty text, so parts[0] exists; a trailing colon gives an empty last part,
  // which is refused below when it stands where an option would.
  for (size_t at = 0;;) {
    const size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  step->text = text;
  step->action = parts[0];
  const bool known =
      step->action == "status" || IsReboot(step->action) || step->action == "s3" || NeedsDrive(step->action);
  if (!known) {
    *error = "unknown step '" + text + "' (status, set, unlock, disable, freeze, erase, reboot, warm-reboot, s3)";
    return false;
  }
  // One comparison catches both mistakes: "set" needs a drive and has one part, "status:disk0"
  // needs none and has two.
  if (NeedsDrive(step->action) != (parts.size() >= 2)) {
    *error = NeedsDrive(step->action) ? "step '" + text + "' names no drive (" + step->action + ":DRIVE)"
                                      : "step '" + text + "' takes no drive";
    return false;
  }
  if (parts.size() >= 2) step->drive = parts[1];
  // Only drive actions get this far with more than one part. Options may come in any order; a
  // repeated flag changes nothing and the last id= wins.
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string& option = parts[i];
    const bool masterAllowed = step->action != "freeze";
    if (option == "master" && masterAllowed) {
      step->master = true;
    } else if (option == "max" && step->action == "set") {
      step->maximum = true;
    } else if (option == "enhanced" && step->action == "erase") {
      step->enhanced = true;
    } else if (option.rfind("id=", 0) == 0 && step->action == "set") {
      try {
        size_t used = 0;
        // Base 0 lets the prefix choose the base: "id=0x10" is 16, "id=010" is 8 and "id=10" is
        // 10.
        const unsigned long id = std::stoul(option.substr(3), &used, 0);
        // stoul stops at the first character it cannot use, so "id=12x" uses 2 of 3 characters and
        // is refused here. The throw joins stoul's own exceptions for no digits or overflow,
        // giving all of them one message.
        if (used != option.size() - 3 || id > 0xFFFF) throw std::out_of_range("");
        step->identifier = uint16_t(id);
      } catch (const std::exception&) {
        *error = "bad identifier in '" + text + "'";
        return false;
      }
    } else {
      *error = "'" + option + "' is not an option of ";
      *error += step->action + " in '" + text + "'";
      return false;
    }
  }
  return true;
}

// Everything a step needs is there before the first one changes a drive: a plan that fails half-way leaves drives
// with passwords nobody meant to set.
bool CheckPlan(const std::vector<Step>& steps, sim::BoardProfile& profile, std::string* error) {
  // Follows the plan as Run will: s3 sets it and either reboot clears it. "s3, status, reboot,
  // unlock:disk0" passes, while "s3, unlock:disk0" and a second s3 straight after the first are
  // refused.
  bool resumed = false;
  for (const Step& step : steps) {
    if (NeedsDrive(step.action) && profile.disks.Find(step.drive) == nullptr) {
      std::string names;
      for (const sim::DriveSpec& spec : profile.disks.drives) names += (names.empty() ? "" : ", ") + spec.name;
      *error = "no drive " + step.drive + " on this board (" + (names.empty() ? "it has none" : names) + ")";
      return false;
    }
    if (resumed && step.action != "status" && !IsReboot(step.action)) {
      *error = step.text + " comes after s3 with no reboot between: the firmware is gone after the resume";
      return false;
    }
    if (step.action == "s3") resumed = true;
    if (IsReboot(step.action)) resumed = false;
  }
  return true;
}

// Holds the board by reference, so the board must outlive the session. Boot must succeed before
// Run is called, and EndBoot closes whatever boot is still open.
class DriveSession {
 public:
  DriveSession(sim::Board& board, bool passwordStdin) : board_(board), passwordStdin_(passwordStdin) {}

  // The boot up to the prompt: the driver started, the controllers connected.
  bool Boot() {
    board_.BeginBoot();
    // Set before the driver runs, so that EndBoot still winds up a boot whose driver did not
    // start.
    inBoot_ = true;
    const sim::ImageResult image = board_.RunImage(kDriverImage);
    if (EFI_ERROR(image.status)) {
      std::cerr << "boardsim: " << kDriverImage << " did not start: " << sim::StatusText(image.status) << "\n";
      return false;
    }
    board_.ConnectDisks();
    return true;
  }

  // Does nothing when no boot is open, so RunDrive can call it at the end whatever the last step
  // was. Ready-to-boot is signalled while the boot is still running, then the boot ends.
  void EndBoot() {
    if (!inBoot_) return;
    board_.SignalReadyToBoot();
    board_.EndBoot();
    inBoot_ = false;
  }

  // 0 done, 1 failed, 2 unusable.
  int Run(const Step& step) {
    if (step.action == "status") return Status();
    if (IsReboot(step.action)) {
      EndBoot();
      // The reset falls between the two boots: after EndBoot, as the operating system would issue
      // it, and before Boot starts the next one.
      if (step.action == "warm-reboot") board_.ResetByOperatingSystem(EfiResetWarm);
      std::cout << step.action << "\n";
      return Boot() ? 0 : 2;
    }
    if (step.action == "s3") return SuspendAndResume();
    // CheckPlan already refuses such a plan; this keeps Run from looking for a protocol when no
    // boot is open.
    if (!inBoot_) {
      std::cerr << "boardsim: " << step.text << ": the firmware is gone after the resume; reboot first\n";
      return 2;
    }
    DRIVE_SECURITY_PROTOCOL* security = Security(step.drive);
    if (security == nullptr) {
      std::cout << step.text << ": the drive has no password support\n";
      return 1;
    }
    // Starts as zeros, so a password shorter than the block is padded with NULs; one that fills it
    // has no terminator.
    std::array<UINT8, DRIVE_PASSWORD_SIZE> password{};
    if (NeedsPassword(step.action)) {
      const Asked asked = AskPassword(step, &password);
      // A refused password fails this step alone, and later steps still run; a stop returns 2,
      // which ends the loop in RunDrive.
      if (asked != Asked::kGiven) return asked == Asked::kRefused ? 1 : 2;
    }
    const UINT16 control =
        UINT16((step.master ? DRIVE_SECURITY_CONTROL_MASTER : 0) | (step.maximum ? DRIVE_SECURITY_CONTROL_MAXIMUM : 0) |
               (step.enhanced ? DRIVE_SECURITY_CONTROL_ENHANCED_ERASE : 0));
    // An error until a call replaces it, so a step whose call did not take place is reported as
    // failed.
    EFI_STATUS status = EFI_NOT_STARTED;
    board_.RunInBoot([&] {
      if (step.action == "set") status = security->SetPassword(security, control, password.data(), step.identifier);
      if (step.action == "unlock") status = security->UnlockPassword(security, control, password.data());
      if (step.action == "disable") status = security->DisablePassword(security, control, password.data());
      if (step.action == "erase") status = security->EraseUnit(security, control, password.data());
      if (step.action == "freeze") status = security->FreezeLock(security);
    });
    password.fill(0);
    std::cout << step.text << ": " << sim::StatusText(status) << "\n";
    return EFI_ERROR(status) ? 1 : 0;
  }

 private:
  // Null when the drive has no bus, no handle or no such protocol on its handle. It is looked up
  // for each use, so no interface pointer is carried from one boot into the next.
  DRIVE_SECURITY_PROTOCOL* Security(const std::string& drive) {
    size_t index = 0;
    sim::DiskBus* bus = board_.Disks().BusOf(drive, &index);
    if (bus == nullptr || bus->DriveHandle(index) == nullptr) return nullptr;
    const sim::ProtocolEntry* entry =
        board_.Core().Handles().Find(bus->DriveHandle(index), DRIVE_SECURITY_PROTOCOL_GUID);
    return entry != nullptr ? static_cast<DRIVE_SECURITY_PROTOCOL*>(entry->interface) : nullptr;
  }

  enum class Asked { kGiven, kRefused, kStop };

  // kRefused: the step fails and nothing reaches the drive; kStop: no more passwords can come, the run stops.
  Asked AskPassword(const Step& step, std::array<UINT8, DRIVE_PASSWORD_SIZE>* password) {
    std::string typed;
    Asked asked = Asked::kGiven;
    if (passwordStdin_) {
      if (!std::getline(std::cin, typed)) {
        std::cerr << "boardsim: no password line on standard input for " << step.text << "\n";
        return Asked::kStop;
      }
    } else {
      asked = Prompt(step, step.master ? "Master password for " : "User password for ", &typed);
    }
    // Checked before the second prompt, so an unusable password is refused without being asked for
    // again. The retyped one needs no check of its own, as it must equal this one.
    if (asked == Asked::kGiven) asked = Check(step, typed);
    // A new password is typed twice: a typing error would lock the owner out of the drive.
    if (asked == Asked::kGiven && step.action == "set" && !passwordStdin_) {
      std::string again;
      asked = Prompt(step, step.master ? "Retype the master password for " : "Retype the user password for ", &again);
      if (asked == Asked::kGiven && again != typed) {
        std::cerr << "boardsim: " << step.text << ": the two passwords differ; nothing was sent to the drive\n";
        asked = Asked::kRefused;
      }
      Wipe(&again);
    }
    // Check has limited the length to DRIVE_PASSWORD_SIZE, which keeps this copy inside the array.
    // On any other outcome the array is left as it was.
    if (asked == Asked::kGiven) std::memcpy(password->data(), typed.data(), typed.size());
    Wipe(&typed);
    return asked;
  }

  // Maps each prompt result to what the run does next. Only a typed line goes on; with no
  // terminal, end of input or an interrupt, later prompts could not be answered either, so the run
  // stops.
  static Asked Prompt(const Step& step, const std::string& question, std::string* typed) {
    switch (ReadPassword(question + step.text + ": ", typed)) {
      case PromptResult::kTyped: return Asked::kGiven;
      case PromptResult::kNoTerminal:
        std::cerr << "boardsim: no terminal to ask for the password of " << step.text << "; use --password-stdin\n";
        return Asked::kStop;
      case PromptResult::kEndOfInput:
        std::cerr << "boardsim: " << step.text << ": no password given (end of input); this step and the ones after "
                  << "it did not run\n";
        return Asked::kStop;
      case PromptResult::kInterrupted:
        std::cerr << "boardsim: " << step.text << ": interrupted; this step and the ones after it did not run\n";
        return Asked::kStop;
    }
    return Asked::kStop;
  }

  // What the drive's password block can hold: the driver and the drive take the bytes up to the first NUL.
  static Asked Check(const Step& step, const std::string& typed) {
    const char* problem = nullptr;
    if (typed.empty()) {
      // The size counts bytes, not characters: 16 two-byte letters make 32 and fit, 17 make 34 and
      // are refused.
      problem = "the password is empty";
    } else if (typed.size() > DRIVE_PASSWORD_SIZE) {
      problem = "a drive password has at most 32 bytes (a character outside ASCII takes 2 to 4)";
    } else if (typed.find('\0') != std::string::npos) {
      problem = "a drive password cannot hold a NUL byte";
    }
    if (problem == nullptr) return Asked::kGiven;
    std::cerr << "boardsim: " << step.text << ": " << problem << "; nothing was sent to the drive\n";
    return Asked::kRefused;
  }

  static void Wipe(std::string* text) {
    std::fill(text->begin(), text->end(), '\0');
    text->clear();
  }

  // EndBoot comes first, so the resume follows a finished boot and inBoot_ stays false until a
  // reboot step. The number of unlocked drives is only reported: a resume that unlocks none still
  // returns 0.
  int SuspendAndResume() {
    if (!inBoot_) {
      std::cerr << "boardsim: s3: reboot first\n";
      return 2;
    }
    EndBoot();
    board_.S3Resume();
    std::cout << "s3: suspended and resumed; SMM unlocked " << board_.Disks().SmmHandler().LastResumeUnlocks()
              << " drive(s)\n";
    return 0;
  }

  // What the drive says of itself now: through the protocol during the boot, from the drive after a resume.
  int Status() {
    if (!inBoot_) std::cout << "after the resume, as the drives report themselves:\n";
    for (const std::string& name : board_.Disks().DriveNames()) {
      size_t index = 0;
      sim::DiskBus* bus = board_.Disks().BusOf(name, &index);
      sim::AtaDrive& drive = *board_.Disks().Drive(name);
      const sim::DiskBus::Attachment& at = bus->Drives()[index];
      const sim::PciLocation pci = bus->Location();
      char where[64];
      if (bus->BusMode() == DRIVE_BUS_MODE_IDE) {
        std::snprintf(where, sizeof where, "IDE %u:%u.%u channel %u device %u", pci.bus, pci.device, pci.function,
                      at.channelOrPort, at.deviceOrMultiplierPort);
      } else {
        std::snprintf(where, sizeof where, "AHCI %u:%u.%u port %u", pci.bus, pci.device, pci.function,
                      at.channelOrPort);
        // Appended only for a nonzero multiplier port: port 2 with 0 reads "port 2", with 1 it
        // reads "port 2 multiplier 1". The size passed is what is left of the buffer.
        if (at.deviceOrMultiplierPort != 0) {
          std::snprintf(where + std::strlen(where), sizeof where - std::strlen(where), " multiplier %u",
                        at.deviceOrMultiplierPort);
        }
      }
      UINT16 word = drive.SecurityStatus();
      UINT32 flags = 0;
      // Word 82 bit 1 of the ATA identify data says the Security feature set is supported. This
      // answer stands after a resume, or when the drive has no protocol; otherwise the protocol's
      // answer replaces it.
      bool supported = (drive.IdentifyWords()[82] & 0x0002) != 0;
      if (DRIVE_SECURITY_PROTOCOL* security = inBoot_ ? Security(name) : nullptr) {
        board_.RunInBoot([&] {
          supported = !EFI_ERROR(security->GetSecurityStatus(security, &word));
          // Only the protocol supplies these flags. After a resume they stay 0, so the note on the
          // master password does not appear then.
          security->GetPasswordFlags(security, &flags);
        });
      }
      std::string state;
      if (!supported) {
        state = "no Security feature set";
      } else {
        // Lock and level are shown only with a password set: enabled and locked without the
        // maximum bit gives "password set, locked, level high". Frozen and used-up attempts are
        // independent of that and shown either way.
        state = (word & DRIVE_SECURITY_STATUS_ENABLED) != 0 ? "password set" : "no password";
        if ((word & DRIVE_SECURITY_STATUS_ENABLED) != 0) {
          state += (word & DRIVE_SECURITY_STATUS_LOCKED) != 0 ? ", locked" : ", unlocked";
          state += (word & DRIVE_SECURITY_STATUS_LEVEL_MAXIMUM) != 0 ? ", level maximum" : ", level high";
        }
        if ((word & DRIVE_SECURITY_STATUS_FROZEN) != 0) state += ", frozen";
        if ((word & DRIVE_SECURITY_STATUS_COUNT_EXPIRED) != 0) state += ", attempts used up";
        if ((flags & DRIVE_PASSWORD_FLAG_MASTER_ID_CHANGED) != 0) state += ", master password not the board's default";
      }
      std::vector<uint8_t> sector(sim::AtaDrive::kSectorSize);
      sim::AtaCommand read;
      read.command = 0x24;  // READ SECTORS EXT, as the operating system would read it
      read.sectorCount = 1;
      // Only success or failure matters here; the data is dropped. The command goes straight to
      // the drive, so it works the same with and without a running boot.
      const bool reads = drive.DataIn(read, sector.data(), sector.size());
      std::printf("%-8s %-30s %s; reads: %s\n", name.c_str(), where, state.c_str(), reads ? "yes" : "no");
    }
    std::string stored;
    for (const auto& [key, variable] : board_.Variables().All()) {
      // Each key pairs a name with a GUID. Only the names are listed, never the contents.
      if (sim::SameGuid(key.second, DRIVE_PASSWORD_VARIABLE_GUID)) {
        stored += (stored.empty() ? "" : ", ") + sim::FromUtf16(key.first);
      }
    }
    std::cout << "stored drive passwords (NVRAM variables): " << (stored.empty() ? "none" : stored) << "\n";
    return 0;
  }

  sim::Board& board_;
  bool passwordStdin_;
  // True from BeginBoot until EndBoot. While it is false, only status and the reboots can run.
  bool inBoot_ = false;
};

}  // namespace

int RunDrive(const DriveOptions& options) {
  std::vector<Step> steps;
  // No steps means one status. All texts are parsed before a board exists, so a mistake in the
  // last step stops the run before the first.
  for (const std::string& text : options.steps.empty() ? std::vector<std::string>{"status"} : options.steps) {
    Step step;
    std::string error;
    if (!ParseStep(text, &step, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
    steps.push_back(step);
  }

  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  for (const std::string& kv : options.profileValues) {
    // Splits at the first equals sign, so a value may hold more of them: "a=b=c" sets a to "b=c".
    // Without one, Set is not called and the empty error selects the usage message.
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || !profile.Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) {
      std::cerr << "boardsim: " << (error.empty() ? "--profile takes KEY=VALUE, not '" + kv + "'" : error) << "\n";
      return 2;
    }
  }
  if (!CheckPlan(steps, profile, &error)) {
    std::cerr << "boardsim: " << error << "; no step ran\n";
    return 2;
  }
  if (!options.stateDirectory.empty()) {
    std::error_code code;
    // Taken before the directory is created, as afterwards it would exist either way. A directory
    // that was already there keeps its permissions.
    const bool existed = std::filesystem::exists(options.stateDirectory, code);
    std::filesystem::create_directories(options.stateDirectory, code);
    // It holds a drive's passwords (scrambled in the NVRAM, plain in the drive's service area).
    if (!existed) std::filesystem::permissions(options.stateDirectory, std::filesystem::perms::owner_all, code);
    // Must come before the board is built from this profile. A drive with an image of its own
    // keeps it; one named disk0 without an image gets disk0.img in the state directory.
    for (sim::DriveSpec& spec : profile.disks.drives) {
      if (spec.image.empty())
        spec.image = (std::filesystem::path(options.stateDirectory) / (spec.name + ".img")).string();
    }
  }

  // Held by pointer because the constructor may throw inside the try, while the board must live on
  // after it for the session.
  std::unique_ptr<sim::Board> board;
  try {
    board = std::make_unique<sim::Board>(profile);
  } catch (const std::exception& e) {
    std::cerr << "boardsim: " << e.what() << "\n";
    return 2;
  }
  if (!options.imageDirectory.empty()) board->SetImageDirectory(options.imageDirectory);
  if (!options.stateDirectory.empty() &&
      !board->UseNvramFile((std::filesystem::path(options.stateDirectory) / "nvram.bin").string(), &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }

  DriveSession session(*board, options.passwordStdin);
  int result = 0;
  if (!session.Boot()) {
    result = 1;
  } else {
    for (const Step& step : steps) {
      const int stepResult = session.Run(step);
      // The worst result so far is kept: steps returning 0, 1, 0 end with 1.
      result = std::max(result, stepResult);
      if (stepResult == 2) break;
    }
  }
  // Before the log is printed, so that it includes what the end of the boot wrote.
  session.EndBoot();
  if (options.log) std::cout << board->Log().Text();
  // A Ctrl-C at a prompt ends the run as a Ctrl-C does, now that echo is back and the NVRAM is saved.
  EndWithPromptSignal();
  return result;
}

// ApuTuneDxe on the simulated board: which processor model the brand string names,
// and which tuning values a request writes into Setup for it. Both are seen the
// way a user of the board sees them: a request is left in "TORVELIX", the driver
// boots, and Setup is read back.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"
#include "support/TuningTable.h"

namespace {

using facts::kSetupGuid;
using facts::kSetupSize;

// Every byte of the Setup the driver starts from is distinct from its neighbours,
// so a stray write anywhere shows.
std::vector<uint8_t> PatternSetup() {
  std::vector<uint8_t> setup(kSetupSize);
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = uint8_t(i * 7 + 3);
  return setup;
}

// A board that does not capture P-states ("MemCeil." readable, tuning-state flag
// 1), so the request is the only reason Setup changes.
sim::BoardProfile TuningProfile(const std::string& key, const std::string& value) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  EXPECT_TRUE(profile.Set(key, value, &error)) << error;
  EXPECT_TRUE(profile.Set("mem-ceil", "1", &error)) << error;
  EXPECT_TRUE(profile.Set("tuning-state", "1", &error)) << error;
  profile.setup = PatternSetup();
  return profile;
}

// Boots the driver with the request "01 level" and returns Setup afterwards.
std::vector<uint8_t> SetupAfterRequest(const sim::BoardProfile& profile, uint8_t level) {
  boardtest::BoardHarness t(profile);
  sim::Board& board = t.board;
  board.Variables().Put(u"TORVELIX", kSetupGuid, facts::kPersistent, {1, level});
  const sim::BootResult result = board.Boot({"ApuTuneDxe"});
  EXPECT_EQ(result.end, sim::BootEnd::Reset) << "an applied request resets the platform";
  return board.Setup().value_or(std::vector<uint8_t>{});
}

struct TuningValues {
  uint32_t cpuVoltage;
  uint32_t nbVoltage;
  uint16_t refClock;
  uint16_t cpuClock;
  uint16_t nbClock;
  std::optional<uint16_t> memClock;  // none: left as read
};

// A little-endian field of the given width at the given offset.
template <typename T>
void Put(std::vector<uint8_t>& setup, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) setup.at(offset + i) = uint8_t(uint64_t(value) >> (8 * i));
}

// What applying the level should leave: the flags and level always, the values
// when the model has them for that level; every other byte as it was. Offsets
// come from the board facts, never from the driver's Setup map.
std::vector<uint8_t> Expected(std::vector<uint8_t> setup, uint8_t level, const std::optional<TuningValues>& values) {
  setup.at(facts::kTuneOpt460) = 1;
  setup.at(facts::kTuneLevel) = level;
  setup.at(facts::kTuneOpt443) = 1;
  setup.at(facts::kTuneOpt470) = 1;
  setup.at(facts::kTuneOpt438) = 1;
  setup.at(facts::kTuneOpt442) = 0;
  if (values) {
    Put<uint32_t>(setup, facts::kTuneCpuVoltage, values->cpuVoltage);
    Put<uint32_t>(setup, facts::kTuneNbVoltage, values->nbVoltage);
    Put<uint16_t>(setup, facts::kTuneRefClock, values->refClock);
    Put<uint16_t>(setup, facts::kTuneCpuClock, values->cpuClock);
    Put<uint16_t>(setup, facts::kTuneNbClock, values->nbClock);
    if (values->memClock) Put<uint16_t>(setup, facts::kTuneMemClock, *values->memClock);
  }
  return setup;
}

// The level-1 values of each model code, 1 to 23. No two models share them, so
// the values a level-1 request writes name the model the driver identified.
const std::vector<TuningValues>& LevelOneValues() {
  static const std::vector<TuningValues> rows = {
      {140000, 110000, 109, 3400, 1600, 1066},         {135000, 110000, 100, 4000, 1600, 1333},
      {130000, 110000, 116, 3200, 1600, 1066},         {140000, 110000, 100, 3900, 1800, 1333},
      {144375, 110000, 118, 3400, 1600, 1066},         {145000, 110000, 100, 4200, 1800, 1333},
      {126250, 110000, 118, 2800, 1600, 1066},         {133750, 110000, 119, 3200, 1600, 1066},
      {145000, 110000, 100, 4100, 1600, 1333},         {135000, 127500, 100, 4200, 1800, 1333},
      {136250, 127500, 106, 3700, 1600, 1333},         {135000, 127500, 100, 4100, 1800, std::nullopt},
      {135000, 127500, 117, 3500, 1600, 1066},         {135000, 127500, 100, 4200, 1800, std::nullopt},
      {140000, 127500, 116, 3700, 1600, 1066},         {140000, 130000, 100, 4400, 1800, std::nullopt},
      {130000, 127500, 107, 3000, 1600, 1333},         {130000, 127500, 100, 3800, 1800, std::nullopt},
      {135000, 127500, 100, 4000, 1800, std::nullopt}, {140000, 127500, 118, 3400, 1600, 1066},
      {135000, 127500, 107, 3200, 1600, 1333},         {135000, 127500, 106, 3800, 1600, 1333},
      {130000, 127500, 100, 4200, 1600, std::nullopt},
  };
  return rows;
}

// The model code a level-1 request showed: 0 when only the flags were written, -1
// when the result fits no model.
int ModelShownByLevelOne(const sim::BoardProfile& profile) {
  const std::vector<uint8_t> after = SetupAfterRequest(profile, 1);
  if (after == Expected(profile.setup, 1, std::nullopt)) return 0;
  for (size_t i = 0; i < LevelOneValues().size(); ++i) {
    if (after == Expected(profile.setup, 1, LevelOneValues()[i])) return int(i + 1);
  }
  return -1;
}

TEST(ApuTuneModel, BrandStringsOfTheKnownModelsAndOthers) {
  struct Case {
    const char* key;  // "cpu-model" (a preset) or "cpu-brand" (the text itself)
    std::string value;
    int model;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"cpu-model", "A4-5300", 1, ""},
      {"cpu-model", "A6-5400K", 2, ""},
      {"cpu-model", "A8-5500", 3, ""},
      {"cpu-model", "A8-5600K", 4, ""},
      {"cpu-model", "A10-5700", 5, ""},
      {"cpu-model", "A10-5800K", 6, "the second piece decides, although the first is A10-"},
      {"cpu-model", "X4-730", 7, ""},
      {"cpu-model", "X4-740", 8, ""},
      {"cpu-model", "X4-750K", 9, ""},
      {"cpu-model", "X4-760K", 10, ""},
      {"cpu-model", "A4-6300", 11, ""},
      {"cpu-model", "A6-6400K", 12, ""},
      {"cpu-model", "A8-6500", 13, ""},
      {"cpu-model", "A8-6600K", 14, ""},
      {"cpu-model", "A10-6700", 15, ""},
      {"cpu-model", "A10-6800K", 16, ""},
      {"cpu-model", "A4-4000", 17, ""},
      {"cpu-model", "A10-7700K", 18, ""},
      {"cpu-model", "A10-7850K", 19, ""},
      {"cpu-model", "X4-750", 20, "750 followed by a blank, not K"},
      {"cpu-model", "A4-4020", 21, ""},
      {"cpu-model", "A4-6320", 22, ""},
      {"cpu-model", "A6-6420K", 23, ""},
      {"cpu-model", "A10-7870K", 0, "A10- with a second piece no rule names"},
      {"cpu-model", "A4-5000", 0, "A4-5 fails its only rule and no later rule takes it"},
      {"cpu-model", "other-vendor", 0, "another vendor"},
      {"cpu-brand", "", 0, "an empty brand string"},
      {"cpu-brand", "AMD Athlon(tm) X4 750X Quad Core Processor", 0, "750X"},
      {"cpu-brand", "AMD A4-5300", 0, "the blank after 300 belongs to the piece"},
      {"cpu-brand", "AMD A4-5300 and then anything", 1, "only characters 4-11 count here"},
      {"cpu-brand", "AMD A10-5700 ab 4 730", 5, "the second piece is tried before the third"},
      {"cpu-brand", "AMD A4-4000 abc 4 730", 7, "the third piece is tried before the A4-4 rules"},
      {"cpu-brand", "AMD A8-55700 APU", 5, "A8-5 with no matching second piece passes on"},
      {"cpu-brand", "AMD A8-66700 APU", 15, "A8-6 with no matching second piece passes on"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModelShownByLevelOne(TuningProfile(c.key, c.value)), c.model) << c.key << "=" << c.value << ": " << c.why;
  }
}

TEST(ApuTuneProfile, LevelsAcrossBothFamiliesAndOutOfRange) {
  struct Case {
    const char* cpuModel;
    uint8_t level;
    std::optional<TuningValues> values;  // none: only the flags and the level
    const char* why;
  };
  const std::vector<Case> cases = {
      // Reference clock rises, processor clock fixed.
      {"A4-5300", 5, TuningValues{140000, 110000, 121, 3400, 1600, 1066}, "last level of model 1"},
      {"A10-5700", 1, TuningValues{144375, 110000, 118, 3400, 1600, 1066}, "model 5"},
      {"A10-5700", 2, TuningValues{145000, 110000, 121, 3400, 1600, 1066}, "model 5"},
      {"A4-6300", 1, TuningValues{136250, 127500, 106, 3700, 1600, 1333}, "model 11"},
      {"A4-6300", 2, TuningValues{136250, 127500, 109, 3700, 1600, 1333}, "model 11"},
      {"A4-6300", 3, TuningValues{136250, 127500, 111, 3700, 1600, 1066}, "model 11: memory clock drops"},
      {"A4-6300", 4, TuningValues{136250, 127500, 114, 3700, 1600, 1066}, "model 11"},
      {"A4-6300", 5, TuningValues{140000, 130000, 117, 3700, 1600, 1066}, "model 11"},
      {"A4-6300", 6, TuningValues{145000, 130000, 119, 3700, 1600, 1066}, "model 11: a level-6 entry"},
      {"X4-750", 3, TuningValues{142500, 127500, 124, 3400, 1600, 1066}, "model 20"},
      // Processor clock rises, reference clock at 100.
      {"A6-5400K", 4, TuningValues{141250, 110000, 100, 4300, 1600, 1333}, "model 2"},
      {"A8-5600K", 3, TuningValues{146250, 110000, 100, 4100, 1800, 1333}, "last level of model 4"},
      {"A6-6400K", 6, TuningValues{150000, 130000, 100, 4600, 1800, std::nullopt}, "model 12: a level-6 entry"},
      {"A10-6800K", 4, TuningValues{150000, 132500, 100, 4700, 1800, std::nullopt}, "model 16"},
      {"A10-7850K", 3, TuningValues{145000, 127500, 100, 4200, 1800, std::nullopt}, "model 19"},
      {"A6-6420K", 5, TuningValues{135000, 127500, 100, 4600, 1600, std::nullopt}, "model 23"},
      // Nothing but the flags and the level.
      {"A8-5600K", 4, std::nullopt, "model 4 has three levels"},
      {"X4-760K", 6, std::nullopt, "only models 11 and 12 have level 6"},
      {"A4-6300", 7, std::nullopt, "above every range"},
      {"A6-6400K", 255, std::nullopt, "above every range"},
      {"A10-7850K", 0, std::nullopt, "level 0"},
      {"other-vendor", 3, std::nullopt, "model code 0"},
  };
  for (const Case& c : cases) {
    const sim::BoardProfile profile = TuningProfile("cpu-model", c.cpuModel);
    EXPECT_EQ(SetupAfterRequest(profile, c.level), Expected(profile.setup, c.level, c.values))
        << c.cpuModel << " level " << int(c.level) << ": " << c.why;
  }
}

// Every cell of the tables: each model code 1 to 23 at each level 0 to 7, against
// the board facts' own copy of the tables. A level outside the model's range
// writes only the flags and the level.
TEST(ApuTuneProfile, EveryModelAndLevelMatchesTheTables) {
  size_t cellsSeen = 0;
  for (int model = 1; model <= 23; ++model) {
    const sim::BoardProfile profile = TuningProfile("cpu-model", facts::kModelCpu[model - 1]);
    for (uint8_t level = 0; level <= 7; ++level) {
      std::optional<TuningValues> values;
      for (const facts::TuningCell& cell : facts::kTuningCells) {
        if (cell.model != model || cell.level != level) continue;
        values = TuningValues{
            uint32_t(cell.cpuVoltage),
            uint32_t(cell.nbVoltage),
            uint16_t(cell.refClock),
            uint16_t(cell.cpuClock),
            uint16_t(cell.nbClock),
            cell.memClock == facts::kLeft ? std::nullopt : std::optional<uint16_t>(uint16_t(cell.memClock))};
        ++cellsSeen;
      }
      EXPECT_EQ(SetupAfterRequest(profile, level), Expected(profile.setup, level, values))
          << "model " << model << " (" << facts::kModelCpu[model - 1] << ") level " << int(level);
    }
  }
  EXPECT_EQ(cellsSeen, facts::kTuningCells.size()) << "every cell of the tables was tried";
}

// TuneCpuVoltage 145000 lands as 68 36 02 00 at offset 448.
TEST(ApuTuneProfile, WideFieldsAreLittleEndianAtTheirOffsets) {
  const std::vector<uint8_t> setup = SetupAfterRequest(TuningProfile("cpu-model", "A10-7850K"), 3);
  ASSERT_EQ(setup.size(), kSetupSize);
  EXPECT_EQ(std::vector<uint8_t>(setup.begin() + 448, setup.begin() + 452),
            (std::vector<uint8_t>{0x68, 0x36, 0x02, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(setup.begin() + 446, setup.begin() + 448), (std::vector<uint8_t>{0x68, 0x10}));
  EXPECT_EQ(setup[461], 3);
}

}  // namespace

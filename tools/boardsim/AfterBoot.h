// What a person wants to see of the board once a boot is over, beside its log:
// the GCD maps as the drivers left them, the ACPI tables handed to the ACPI
// support protocol. (The S3 boot script entries are in the log as they are made.)
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sim {
class Board;
}

// The ranges of both GCD maps that exist (added by someone), with type,
// attributes and owner.
void PrintGcdMaps(sim::Board& board, std::ostream& out);
// Each ACPI table the firmware keeps, as a hex dump.
void PrintAcpiTables(sim::Board& board, std::ostream& out);
// Writes each table given to the ACPI support protocol as DIR/SIGNATURE.dat;
// the paths written, or false with *error.
bool WriteAcpiTables(sim::Board& board, const std::string& directory, std::vector<std::string>* paths,
                     std::string* error);

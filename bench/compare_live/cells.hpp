// Running the comparison: one cell in this process, or every cell, each in a
// fresh process of its own.
#pragma once

#include <string>

#include "compare_live/frames.hpp"

namespace vidlane::bench {

// One cell in this process; prints one "CELL key=value ..." line.
int runCell(const Cell& cell);

// Every cell, each by running this program (self) again with --cell; prints the
// table and writes compare_live.csv into outDir when it is not empty.
// With recoveryTable, the chunk-recovery table instead (see recoveryCells).
int runAll(const std::string& self, int seconds, const std::string& outDir, bool quick,
           bool recoveryTable);

}  // namespace vidlane::bench

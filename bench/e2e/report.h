#pragma once

#include <string>
#include <vector>

#include "e2e/memory.h"
#include "e2e/options.h"
#include "e2e/peers.h"

namespace qf::bench {

// One run's figures as a line of key=value pairs, printed as the run ends.
void printRun(const Result& r);

// The tables over all runs: medians per placement, size and peer with their
// spread over the repetitions, the peers' own CPU, and the ratios.
// `placementNotes` says, per placement, where the runs went.
void printTables(const Options& o, const std::vector<std::string>& peers, const std::vector<Result>& results,
                 const std::vector<std::pair<std::string, std::string>>& placementNotes);

// The README's performance table, in Markdown, after the line `intro`.
std::string readmeTable(const Options& o, const std::vector<std::string>& peers, const std::vector<Result>& results,
                        const std::string& intro);

// The memory case: each large message's peak against its size and the bound
// the host keeps (a message: 2.5 times its frame + 16 MiB; a reply line:
// 3 times the line + 16 MiB).
void printMemory(const std::vector<MemoryResult>& results);
std::string readmeMemoryTable(const std::vector<MemoryResult>& results);

}  // namespace qf::bench

#pragma once

#include <string>
#include <vector>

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

}  // namespace qf::bench

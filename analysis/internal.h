// Helpers shared by the analysis engine's source files (and reached by its tests): the settings
// check without a video, the safe file writer, the run status file and the assignment solver of
// identity association. Not part of the public header.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace analysis::detail {

// The rules of validate() that need no video; throws the first failing rule's message.
void validateSettings(const Settings& settings);

// Writes a text file through a temporary beside the target ("<target>.tmp") that is renamed over
// the target only once everything was written, flushed and closed; on any failure the target is
// untouched, the temporary removed and the exception rethrown. Streams get precision 9.
void writeFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& body);

// Replaces "run_status.json" in the result's run folder.
void statusFile(const Result& result, const std::string& status, const std::string& error);

// Minimum-cost assignment of each of `rows` rows to its own column of a row-major rows x cols
// cost matrix (cols >= rows), by the Hungarian method in its potentials form; among equal
// choices the lower column wins. Returns each row's 0-based column (-1 only when costs that are
// not finite leave a row without one).
std::vector<int> minCostAssignment(const std::vector<double>& cost, int rows, int cols);

} // namespace analysis::detail

#pragma once
// The stand-in simulation library's record of the calls it received, one
// text per call in call order, e.g. "AllocDataBuffer(64)" or
// "RunSimulation data=0c0e weights=".

#include <string>
#include <vector>

// Returns the calls recorded since the last call and clears the record.
extern "C" std::vector<std::string> TakeStandInCalls();

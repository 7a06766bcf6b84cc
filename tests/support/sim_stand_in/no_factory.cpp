// A loadable module that is no simulation library: it has no CreateInstance.

extern "C" int NotASimulationLibrary() { return 0; }

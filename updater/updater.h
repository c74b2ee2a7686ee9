// The process entry: start lines, the command line into the run settings,
// the network install test and the hand-over to one run mode.
#pragma once

inline constexpr const char* UPDT_INITRD = "/initrd";
inline constexpr const char* UPDT_DISABLE_NCQ_SCRIPT = "/usr/kest/etc/rc.d/J30DisableNCQ.sh";

// The process entry: start lines, command line, mode selection. The signed
// result whose low 8 bits are the exit status.
int UPDTMain(int argc, char** argv);

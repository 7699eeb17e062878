#pragma once
// The command line's own help.
namespace qvx {

// Prints every switch, one line each, then where the data directory and the token are.
// Makes nothing.
void printUsage();

}  // namespace qvx

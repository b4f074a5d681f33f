/*
 * Hands the process arguments to Main and returns its exit status.
 */
#include "cli/commands.h"

int main(int argc, char** argv) { return kest::cli::Main(argc, argv); }

/*
 * Settles the unwind tables before anything else runs, then prepares the process and dispatches
 * the command.
 */
#include "base/process.h"
#include "main/commands.h"
#include "main/unwind.h"

int main(int argc, char** argv) {
  orvane::main::UseLinkedUnwindTable();
  orvane::PrepareProcess();
  return orvane::main::Dispatch({argv, argv + argc});
}

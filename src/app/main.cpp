/*
 * Passes the command line to Run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return vmwp::app::Run(argc, argv); }

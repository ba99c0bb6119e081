// Prints the configuration reference (docs/configuration.md) generated from the key table.
#include <iostream>

#include "config/keys.h"

int main() {
  std::cout << vmwp::config::ReferenceMarkdown();
  return std::cout.good() ? 0 : 1;
}

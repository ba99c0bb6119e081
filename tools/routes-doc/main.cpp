// Prints the route reference (docs/routes.md) generated from the route table.
#include <iostream>

#include "app/routes.h"

int main() {
  std::cout << vmwp::app::RouteReferenceMarkdown();
  return std::cout.good() ? 0 : 1;
}

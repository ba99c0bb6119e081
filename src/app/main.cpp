#include <iostream>

int main(int argc, char** argv) {
  std::cout << "platform-vmware-plugin: start-up not wired yet\n";
  return 1;
}

#include <cstdio>

int main() {
  std::puts("Murlin is built; the window comes next.");
  return 0;
}

// Entry point. The application is assembled and handed to the launcher here.
#include <cstdio>

int main() {
  std::puts("morvat: not assembled yet");
  return 0;
}

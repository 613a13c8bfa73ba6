// Stands in for a downloaded installer: writes its arguments, one a line, to "<its path>.ran"
// and ends.
#include <fstream>
#include <span>
#include <string>

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.empty()) return 1;
  std::ofstream out{std::string(args[0]) + ".ran", std::ios::binary};
  for (const char* a : args.subspan(1)) out << a << '\n';
  return out ? 0 : 1;
}

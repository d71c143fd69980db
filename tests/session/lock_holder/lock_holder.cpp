// Test helper: takes the instance lock in a process of its own.
//   test_lock_holder CONFIG_DIR RESULT_FILE [hold]
// Writes "Acquired", "AlreadyRunning" or "Unavailable" to RESULT_FILE (whole,
// through a rename); with "hold" it then keeps the lock until it is killed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "session/instance_lock.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto lock = nebu::customer::acquire_instance_lock(argv[1]);
  const char* names[] = {"Acquired", "AlreadyRunning", "Unavailable"};
  const std::string result = argv[2];
  {
    std::ofstream out(result + ".part");
    out << names[lock.index()];
  }
  std::filesystem::rename(result + ".part", result);
  if (argc > 3 && std::string(argv[3]) == "hold" && lock.index() == 0)
    for (;;) ::pause();
  return 0;
}

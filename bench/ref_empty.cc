// The floor of the whole-run figures: a C++ program that starts and ends,
// built like ZK120LI and loading the same C++ runtime (see CMakeLists.txt).
int main() {
  return 0;
}

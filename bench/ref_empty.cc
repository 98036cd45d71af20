// The floor of the whole-run figures: a C++ program that starts and ends,
// built and linked like ZK120LI.
int main() { return 0; }

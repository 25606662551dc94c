// Holds the precompiled header shared by the test programs.
int main() { return 0; }

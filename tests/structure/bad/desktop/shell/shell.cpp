// Calls g() and drops whatever it throws, so no exception leaves catches().
void g();

void catches() {
  try {
    g();
  } catch (...) {
  }
}

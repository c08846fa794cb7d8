// Calls g() three times; an exception from one call is dropped and does not stop the next.
void g();

void catches() {
  try {
    g();
  } catch (...) {

  }
  try {
    g();
  } catch (...) {}
  try {
    g();
  } catch ( ... ) { }
}

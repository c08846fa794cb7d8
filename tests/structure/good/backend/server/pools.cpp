// Ten independent functions, each returning the number its name ends in, with no shared state.
int small_1() {
  return 1;
}

int small_2() {
  return 2;
}

int small_3() {
  return 3;
}

int small_4() {
  return 4;
}

int small_5() {
  return 5;
}

int small_6() {
  return 6;
}

int small_7() {
  return 7;
}

int small_8() {
  return 8;
}

int small_9() {
  return 9;
}

int small_10() {
  return 10;
}


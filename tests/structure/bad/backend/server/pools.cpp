// Eight small functions each return a constant, and first_long() and second_long() each add up a
// run of numbers one statement at a time. None of them shares state or calls another.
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

// Adds 1 through 27, which gives 27 * 28 / 2 = 378.
int first_long() {
  int n = 0;
  n += 1;
  n += 2;
  n += 3;
  n += 4;
  n += 5;
  n += 6;
  n += 7;
  n += 8;
  n += 9;
  n += 10;
  n += 11;
  n += 12;
  n += 13;
  n += 14;
  n += 15;
  n += 16;
  n += 17;
  n += 18;
  n += 19;
  n += 20;
  n += 21;
  n += 22;
  n += 23;
  n += 24;
  n += 25;
  n += 26;
  n += 27;
  return n;
}

int second_long() {
  int n = 0;
  n += 1;
  n += 2;
  n += 3;
  n += 4;
  n += 5;
  n += 6;
  n += 7;
  n += 8;
  n += 9;
  n += 10;
  n += 11;
  n += 12;
  n += 13;
  n += 14;
  n += 15;
  n += 16;
  n += 17;
  n += 18;
  n += 19;
  n += 20;
  n += 21;
  n += 22;
  n += 23;
  n += 24;
  n += 25;
  n += 26;
  n += 27;
  return n;
}


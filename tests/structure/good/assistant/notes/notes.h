/*
 * Declares note_count(), which takes no arguments and returns an int.
 */
#pragma once

int note_count();

#pragma once

// Process-wide random numbers over the C library's generator, drawn under one
// lock so that any thread may call them. Not for keys or secrets.

// Seeds the generator once per process from the microsecond clock.
void ZVRand_init();

// Uniform in 0..n-1; 0 when n is 0.
unsigned int ZVRand_getRand(unsigned int n);

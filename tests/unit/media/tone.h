// Tones for audio tests: where the energy of a recording lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// 16-bit samples of a sine at `frequency` Hz, sampled at `rate` Hz.
std::vector<int16_t> sine(double frequency, int rate, size_t count, double amplitude = 0.5);

// The frequency from 100 to 3900 Hz (10 Hz steps) that holds the most energy in `samples`
// (8 kHz); 0 when the samples are silent.
double dominant_frequency(const std::vector<int16_t> &samples);

// How far above what else they hold the samples (8 kHz) carry a tone at `frequency` Hz, in dB:
// in each 100 ms block the tone fitted by least squares (any amplitude and phase, so any
// delay) against what is left, and the median of the blocks, so that one glitch of timing
// does not count as noise. Higher is cleaner; 0 for silence or less than a block. The
// frequency must make whole periods in 100 ms.
double tone_snr_db(const std::vector<int16_t> &samples, double frequency);

/*
 * Makes sine tones and measures samples: which frequency is strongest, and how far a tone stands
 * above the rest of the signal. sine takes its rate from the caller, while the measurements assume
 * 8000 samples a second, so samples at another rate must be converted before they are measured.
 * Nothing is kept between calls.
 */
#include "tests/unit/media/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

std::vector<int16_t> sine(double frequency, int rate, size_t count, double amplitude) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // An amplitude of 1 peaks at 32767, the largest int16_t; above 1 the peaks would not fit
        // the cast.
        samples[i] = static_cast<int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * frequency * i / rate)));
    }
    return samples;
}

// Goertzel: the energy of one frequency.
static double energy(const std::vector<int16_t> &samples, double frequency) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 8000);
    double previous = 0;
    double before = 0;
    for (int16_t sample : samples) {
        const double current = sample + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    return previous * previous + before * before - coefficient * previous * before;
}

double dominant_frequency(const std::vector<int16_t> &samples) {
    double best_frequency = 0;
    double best_energy = 0;
    // The result is a multiple of 10 Hz from 100 to 3900, or 0 for silence, whose energy never
    // exceeds 0.
    for (double frequency = 100; frequency <= 3900; frequency += 10) {
        const double e = energy(samples, frequency);
        if (e > best_energy) {
            best_energy = e;
            best_frequency = frequency;
        }
    }
    return best_frequency;
}

// The ratio over one block of whole periods.
static double block_snr_db(const int16_t *samples, size_t count, double frequency) {
    // The sine and cosine at the tone's frequency, fitted one at a time: over whole periods
    // they are orthogonal.
    const double step = 2 * std::numbers::pi * frequency / 8000;
    double sine_part = 0;
    double cosine_part = 0;
    for (size_t i = 0; i < count; ++i) {
        sine_part += samples[i] * std::sin(step * i);
        cosine_part += samples[i] * std::cos(step * i);
    }
    sine_part *= 2.0 / count;
    cosine_part *= 2.0 / count;
    double tone = 0;
    double rest = 0;
    for (size_t i = 0; i < count; ++i) {
        const double fitted = sine_part * std::sin(step * i) + cosine_part * std::cos(step * i);
        tone += fitted * fitted;
        rest += (samples[i] - fitted) * (samples[i] - fitted);
    }
    // The floor of 1 keeps a perfect fit from dividing by zero.
    return tone > 0 ? 10 * std::log10(tone / std::max(rest, 1.0)) : 0;
}

double tone_snr_db(const std::vector<int16_t> &samples, double frequency) {
    // 800 samples are 0.1 s, which is whole periods for a frequency that is a multiple of 10 Hz,
    // as block_snr_db needs. A shorter remainder is ignored.
    constexpr size_t block = 800;
    std::vector<double> ratios;
    for (size_t at = 0; at + block <= samples.size(); at += block) {
        ratios.push_back(block_snr_db(samples.data() + at, block, frequency));
    }
    if (ratios.empty()) {
        return 0;
    }
    // The median, so a few damaged blocks do not pull the result down.
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

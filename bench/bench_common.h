// What the whole-program benchmarks share: their settings, random files, comparisons, medians.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// A positive whole number from the environment, or `fallback`.
inline int EnvNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Positive whole numbers from the environment, separated by commas, or `fallback`.
inline std::vector<int> EnvNumbers(const char* name, std::vector<int> fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr)
        return fallback;
    std::vector<int> numbers;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');)
        if (std::atoi(word.c_str()) > 0)
            numbers.push_back(std::atoi(word.c_str()));
    return numbers.empty() ? fallback : numbers;
}

// The middle value (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Random bytes, so that nothing compresses and every byte value is escaped at its usual rate.
inline bool WriteRandomFile(const std::string& path, std::size_t bytes, std::uint64_t seed) {
    std::ofstream file(path, std::ios::binary);
    std::mt19937_64 generator(seed);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::size_t written = 0; written < bytes; written += chunk.size() * 8) {
        for (auto& word : chunk)
            word = generator();
        const std::size_t now = std::min(bytes - written, chunk.size() * 8);
        file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<long>(now));
    }
    return static_cast<bool>(file);
}

inline bool SameContents(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<long>(ba.size()));
        fb.read(bb.data(), static_cast<long>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    return fa.eof() && fb.eof();
}

// A ratio as printed with two decimals, which is what is set against its target.
inline double AsShown(double ratio) {
    return std::round(ratio * 100) / 100;
}

// "met" or "NOT MET", beside a figure and its target.
inline const char* Verdict(bool met) {
    return met ? "met" : "NOT MET";
}

} // namespace bench

// What the device commands print, captured in files of the service's directory: each look takes what was
// printed since the last one. A fixture derives from it beside its machine.
#pragma once

#include <gtest/gtest.h>

#include "DeviceCommands.h"
#include "zip_fixture.h"

#include <stdio.h>

#include <string>

namespace brennicktest {

class CommandStreams
{
  public:
    void OpenStreams()
    {
        output_ = fopen(kOutputPath, "wb");
        errors_ = fopen(kErrorsPath, "wb");
        ASSERT_NE(nullptr, output_);
        ASSERT_NE(nullptr, errors_);
        g_deviceCommandOutput = output_;
        g_deviceCommandErrors = errors_;
    }

    void CloseStreams()
    {
        g_deviceCommandOutput = nullptr;
        g_deviceCommandErrors = nullptr;
        for (FILE** file : {&output_, &errors_})
            if (*file != nullptr) {
                fclose(*file);
                *file = nullptr;
            }
    }

    // The standard output's and the standard error's text since the last look.
    std::string Printed() { return Take(output_, kOutputPath, &g_deviceCommandOutput); }
    std::string Errors() { return Take(errors_, kErrorsPath, &g_deviceCommandErrors); }

    static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

    // The device line of an instance with its text, or alone.
    static std::string Line(const std::u16string& instance, const std::string& text)
    {
        char line[512];
        snprintf(line, sizeof(line), "%-60s: %s\n", Narrow(instance).c_str(), text.c_str());
        return line;
    }
    static std::string Line(const std::u16string& instance) { return Narrow(instance) + "\n"; }

  private:
    static constexpr const char* kOutputPath = "C:\\Brennick\\out.txt";
    static constexpr const char* kErrorsPath = "C:\\Brennick\\err.txt";

    static std::string Take(FILE*& file, const char* path, FILE** target)
    {
        fclose(file);
        std::string text = ziptest::ReadFileText(path);
        file = fopen(path, "wb");
        *target = file;
        return text;
    }

    FILE* output_ = nullptr;
    FILE* errors_ = nullptr;
};

} // namespace brennicktest

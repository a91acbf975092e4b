/*
 * Checks that the shared DeviceFacts reports the kernel's uname fields by default, that each
 * setter overrides its own fact, and that resetForTesting brings the kernel values back.
 */
#include "Platform/Foundation/DeviceFacts.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

using platform::DeviceFacts;

TEST(DeviceFactsTest, DefaultsComeFromTheKernelAndTestsOverrideThem) {
  DeviceFacts& facts = DeviceFacts::shared();
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(facts.systemName(), names.sysname);
  EXPECT_EQ(facts.systemVersion(), names.release);
  EXPECT_EQ(facts.machine(), names.machine);
  // Model and manufacturer have no uname field to compare with, so the test only requires them to
  // be non-empty.
  EXPECT_FALSE(facts.model().empty());
  EXPECT_FALSE(facts.manufacturer().empty());

  facts.setModel("iPhone");
  facts.setSystemName("iOS");
  facts.setSystemVersion("17.4");
  facts.setMachine("iPhone15,2");
  facts.setManufacturer("Velmora");
  EXPECT_EQ(facts.model(), "iPhone");
  EXPECT_EQ(facts.systemName(), "iOS");
  EXPECT_EQ(facts.systemVersion(), "17.4");
  EXPECT_EQ(facts.machine(), "iPhone15,2");
  EXPECT_EQ(facts.manufacturer(), "Velmora");

  // After the reset, the shared instance no longer holds this test's overrides, and machine and
  // system name match uname again.
  facts.resetForTesting();
  EXPECT_EQ(facts.machine(), names.machine);
  EXPECT_EQ(facts.systemName(), names.sysname);
}

}  // namespace

/*
 * Puts an object that counts its own destructions into a NoDestructor, then checks its
 * construction, access and lack of destruction.
 */
#include "platform/noDestructor.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

struct Counted {
  Counted(std::string name, int* destroyed)
      : name(std::move(name)), destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  std::string name;
  // Points outside the object, so the count can still be read after the holder's scope ends.
  int* destroyed;
};

TEST(NoDestructorTest, BuildsFromItsArgumentsAndNeverDestroys) {
  int destroyed = 0;
  {
    NoDestructor<Counted> held("logger", &destroyed);
    EXPECT_EQ(held->name, "logger");
    EXPECT_EQ(&*held, held.get());
  }
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace platform

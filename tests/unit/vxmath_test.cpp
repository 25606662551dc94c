// Tests of the vector, matrix and quaternion helpers: results against values worked out by hand,
// the optional-destination and allocation conventions, and the text forms.

#include <gtest/gtest.h>
#include <vxtof/vxmath.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;
// Absolute tolerance, meant for the rounding of a few operations on values near 1. Longer
// calculations pass a wider one.
constexpr double kEps = 1e-12;

// Copies the elements so that whole arrays can be compared exactly with EXPECT_EQ or kept while
// the source is overwritten.
std::vector<double> values(const double* a, int n) { return std::vector<double>(a, a + n); }

// The length comes from want, so got must hold at least that many elements, and anything beyond
// them is not looked at.
void expect_near_all(const double* got, const std::vector<double>& want, double eps = kEps) {
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], eps) << "element " << i;
}

// The point p transformed by the column-major mat4 m.
std::vector<double> transform(const double* m, std::vector<double> p) {
  double out[3];
  mat4_multiplyVec3(m, p.data(), out);
  return values(out, 3);
}

// ---- vec3 ----

TEST(Vec3, BinaryOperationsWriteDestOrTheFirstOperand) {
  using Op = double* (*)(double*, const double*, double*);
  struct Case {
    const char* name;
    Op op;
    std::vector<double> want;
  };
  const double b[3] = {4, -5, 0.5};
  const Case cases[] = {
      {"add", vec3_add, {5, -3, 3.5}},
      {"subtract", vec3_subtract, {-3, 7, 2.5}},
      {"multiply", vec3_multiply, {4, -10, 1.5}},
      {"cross", vec3_cross, {2 * 0.5 - 3 * -5, 3 * 4 - 1 * 0.5, 1 * -5 - 2 * 4}},
  };
  // The call with a destination comes first because the one without overwrites a, which it needs
  // unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double a[3] = {1, 2, 3}, dest[3] = {};
    EXPECT_EQ(c.op(a, b, dest), dest);
    expect_near_all(dest, c.want);
    expect_near_all(a, {1, 2, 3});  // untouched with a destination
    EXPECT_EQ(c.op(a, b, nullptr), a);
    expect_near_all(a, c.want);
    double b2[3] = {4, -5, 0.5}, a2[3] = {1, 2, 3};
    // This matters most for cross, where each result element needs the other two elements of b.
    // Storing one before the rest are computed would spoil them.
    c.op(a2, b2, b2);  // the destination may be the second operand
    expect_near_all(b2, c.want);
  }
}

TEST(Vec3, UnaryOperations) {
  double v[3] = {1, -2, 3}, d[3];
  expect_near_all(vec3_negate(v, d), {-1, 2, -3});
  expect_near_all(vec3_scale(v, 2.5, d), {2.5, -5, 7.5});
  EXPECT_NEAR(vec3_length(v), std::sqrt(14.0), kEps);
  const double w[3] = {2, 1, -1};
  EXPECT_NEAR(vec3_dot(v, w), -3, kEps);
  // The differences are -1, -3 and 4, which gives the squares 1, 9 and 16.
  EXPECT_NEAR(vec3_dist(v, w), std::sqrt(1 + 9 + 16.0), kEps);
  // Each element is v + 0.25 * (w - v); the second is -2 + 0.25 * 3 = -1.25.
  expect_near_all(vec3_lerp(v, w, 0.25, d), {1.25, -1.25, 2});
  expect_near_all(vec3_set(w, d), {2, 1, -1});
}

TEST(Vec3, NormalizeAndDirection) {
  struct Case {
    std::vector<double> v, want;
  };
  // The zero vector has no direction and must come back as zero, not as the NaN that dividing by
  // its length would give.
  const Case norm[] = {
      {{0, 0, 0}, {0, 0, 0}}, {{3, 0, 4}, {0.6, 0, 0.8}}, {{0, -2, 0}, {0, -1, 0}}};
  for (const Case& c : norm) {
    std::vector<double> v = c.v;
    vec3_normalize(v.data(), nullptr);
    expect_near_all(v.data(), c.want);
  }
  double d[3];
  double to[3] = {1, 5, 3}, from[3] = {1, 2, -1};
  // The direction is the first point minus the second: (0, 3, 4) divided by its length 5. Swapped
  // arguments would flip the signs.
  expect_near_all(vec3_direction(to, from, d), {0, 0.6, 0.8});
  double same[3] = {1, 2, 3};
  expect_near_all(vec3_direction(same, same, d), {0, 0, 0});
}

TEST(Vec3, UnprojectInvertsTheProjection) {
  double view[16], proj[16];
  const double eye[3] = {1, 2, 6}, center[3] = {0, 0, 0}, up[3] = {0, 1, 0};
  mat4_lookAt(eye, center, up, view);
  mat4_perspective(60, 4.0 / 3.0, 0.5, 50, proj);
  const double viewport[4] = {10, 20, 640, 480};

  // Project a point by hand: clip = proj * view * p, then NDC to window coordinates.
  double pv[16];
  mat4_multiply(proj, view, pv);
  double p[4] = {0.3, -0.7, 1.1, 1}, clip[4];
  mat4_multiplyVec4(pv, p, clip);
  // Dividing by clip[3] gives coordinates from -1 to 1, which are moved to the viewport, and depth
  // to 0 to 1. An x of 0 lands in the middle of the viewport, at 10 + 640 / 2 = 330.
  double win[3] = {viewport[0] + (clip[0] / clip[3] + 1) * viewport[2] / 2,
                   viewport[1] + (clip[1] / clip[3] + 1) * viewport[3] / 2,
                   (clip[2] / clip[3] + 1) / 2};
  double back[3];
  ASSERT_NE(vec3_unproject(win, view, proj, viewport, back), nullptr);
  // Wider than the default tolerance, since the way back goes through the inverse of a perspective
  // matrix, which magnifies rounding.
  expect_near_all(back, {0.3, -0.7, 1.1}, 1e-9);

  // A zero projection makes the combined matrix singular. The call then returns null and must
  // leave the destination as it was.
  double zero[16] = {};
  double untouched[3] = {7, 7, 7};
  EXPECT_EQ(vec3_unproject(win, view, zero, viewport, untouched), nullptr);
  expect_near_all(untouched, {7, 7, 7});
}

// ---- creation and text forms ----

TEST(MathCreate, CreateCopiesOrZeroesAndIdentityAllocatesWhenNoDest) {
  // Sized for the largest case; the smaller creators take only their first n elements.
  const double src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    double* (*create)(const double*);
    int n;
  };
  const Case cases[] = {{vec3_create, 3}, {quat_create, 4}, {mat3_create, 9}, {mat4_create, 16}};
  for (const Case& c : cases) {
    double* copy = c.create(src);
    double* zero = c.create(nullptr);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(values(copy, c.n), values(src, c.n));
    EXPECT_EQ(values(zero, c.n), std::vector<double>(c.n, 0.0));
    // The created arrays belong to the caller and are released with free, not delete.
    std::free(copy);
    std::free(zero);
  }
  double* i3 = mat3_identity(nullptr);
  double* i4 = mat4_identity(nullptr);
  EXPECT_EQ(values(i3, 9), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(values(i4, 16), (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  std::free(i3);
  std::free(i4);
}

TEST(MathText, StrFormsWriteStorageOrderAndReportTheFullLength) {
  const double v[16] = {1, -2.5, 3, 0.125, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char buf[400];
  // Two brackets, numbers of 8, 9 and 8 characters and two separators of 2 make 31. The
  // terminating zero is not counted.
  EXPECT_EQ(vec3_str(v, buf, sizeof buf), 31);
  EXPECT_STREQ(buf, "[1.000000, -2.500000, 3.000000]");
  quat_str(v, buf, sizeof buf);
  EXPECT_STREQ(buf, "[1.000000, -2.500000, 3.000000, 0.125000]");
  mat3_str(v, buf, sizeof buf);
  EXPECT_STREQ(buf,
               "[1.000000, -2.500000, 3.000000, 0.125000, 5.000000, 6.000000, 7.000000, 8.000000, "
               "9.000000]");
  int n = mat4_str(v, buf, sizeof buf);
  EXPECT_EQ(n, int(std::strlen(buf)));
  // The expected tail is 23 characters long, so finding it at length - 23 proves that the text
  // ends with it.
  EXPECT_EQ(std::string(buf).rfind(", 15.000000, 16.000000]"), std::strlen(buf) - 23);

  // A short buffer is cut and terminated; the result still tells the length needed.
  char small[10];
  // Filled with a visible character so that a missing terminator would show in the comparison
  // below.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(vec3_str(v, small, sizeof small), 31);
  // Ten bytes hold nine characters and the terminator.
  EXPECT_STREQ(small, "[1.000000");
  // A null buffer of size 0 only asks for the length, which lets a caller size its buffer first.
  EXPECT_EQ(vec3_str(v, nullptr, 0), 31);
}

// ---- mat3 ----

TEST(Mat3, InverseOfDiagonalAndSingularMatrices) {
  double m[9] = {2, 0, 0, 0, 4, 0, 0, 0, 1};
  EXPECT_EQ(mat3_inverse(m, nullptr), m);
  expect_near_all(m, {0.5, 0, 0, 0, 0.25, 0, 0, 0, 1});

  // Singular (a zero row): the target keeps what it had and is still returned.
  double s[9] = {1, 0, 3, 2, 0, 5, 7, 0, 9};
  const std::vector<double> before = values(s, 9);
  EXPECT_EQ(mat3_inverse(s, nullptr), s);
  EXPECT_EQ(values(s, 9), before);
  double dest[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  // The return value is the same as on success, so a caller cannot learn from it that the matrix
  // was singular. mat4_inverse differs here and returns null.
  EXPECT_EQ(mat3_inverse(s, dest), dest);
  EXPECT_EQ(values(dest, 9), std::vector<double>(9, -1));
}

TEST(Mat3, InverseTimesMatrixIsIdentityInEitherReading) {
  // A camera matrix written row-major, as the lens code fills it.
  double k[9] = {600, 0, 320, 0, 580, 240, 0, 0, 1};
  // The inverse of a transposed matrix is the transposed inverse. A matrix stored row-major
  // therefore gets its inverse in row-major order too, although these functions read columns.
  double inv[9], prod[9];
  mat3_inverse(k, inv);
  expect_near_all(mat3_multiply(k, inv, prod), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12);
  expect_near_all(mat3_multiply(inv, k, prod), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12);
  // Read row-major, the inverse maps the pixel (320 + 600, 240, 1) to (1, 0, 1).
  const double px[3] = {920, 240, 1};
  // This works out (920 - 320) / 600 = 1; the next line works out (240 - 240) / 580 = 0.
  EXPECT_NEAR(inv[0] * px[0] + inv[1] * px[1] + inv[2] * px[2], 1, 1e-12);
  EXPECT_NEAR(inv[3] * px[0] + inv[4] * px[1] + inv[5] * px[2], 0, 1e-12);
}

TEST(Mat3, MultiplyTransposeAndConversions) {
  double a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};  // columns (1,2,3), (4,5,6), (7,8,10)
  double b[9] = {1, 0, 0, 0, 0, 1, 0, 1, 0};   // swaps the second and third axis
  double d[9];
  // a * b: the columns of a, with the second and third swapped.
  expect_near_all(mat3_multiply(a, b, d), {1, 2, 3, 7, 8, 10, 4, 5, 6});
  expect_near_all(mat3_transpose(a, d), {1, 4, 7, 2, 5, 8, 3, 6, 10});
  // In place, each pair across the diagonal has to be swapped through a saved value, or one of the
  // two would be lost.
  mat3_transpose(a, nullptr);
  expect_near_all(a, {1, 4, 7, 2, 5, 8, 3, 6, 10});

  double m4[16];
  // Column c, row r moves from element 3c + r to 4c + r, so the ones at 5 and 7 go to 6 and 9. The
  // added row and column are those of the identity.
  mat3_toMat4(b, m4);
  expect_near_all(m4, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  double back[9];
  expect_near_all(mat4_toMat3(m4, back), values(b, 9));
}

// ---- mat4 ----

TEST(Mat4, TranslateScaleRotateComposeInColumnMajorOrder) {
  double m[16];
  mat4_identity(m);
  const double t[3] = {1, 2, 3}, s[3] = {2, 2, 2};
  // Translate, rotate and scale each multiply from the right, so the call made last acts on a
  // point first. Reordering these calls changes the result.
  mat4_translate(m, t, nullptr);
  EXPECT_EQ(values(m + 12, 3), (std::vector<double>{1, 2, 3}));
  mat4_rotateZ(m, kPi / 2, nullptr);
  mat4_scale(m, s, nullptr);
  // Applied right to left: scale, rotate a quarter turn about z, translate.
  expect_near_all(transform(m, {1, 0, 0}).data(), {1, 4, 3});
  // Scaling gives (0, 0, 2), the turn about z leaves that alone, and the translation gives (1, 2,
  // 5). The temporary vector lives until the end of the statement, so its data() stays valid
  // during the call.
  expect_near_all(transform(m, {0, 0, 1}).data(), {1, 2, 5});

  double v4[4] = {1, 0, 0, 0};  // a direction ignores the translation
  // With a last element of 0 the translation column drops out: (1, 0, 0) is scaled to (2, 0, 0)
  // and turned to (0, 2, 0).
  mat4_multiplyVec4(m, v4, nullptr);
  expect_near_all(v4, {0, 2, 0, 0});
}

TEST(Mat4, RotationsAboutTheAxesAgreeWithTheGeneralRotation) {
  using Rot = double* (*)(double*, double, double*);
  struct Case {
    Rot rot;
    std::vector<double> axis;      // given unnormalised on purpose
    std::vector<double> from, to;  // a quarter turn takes from to to
  };
  const Case cases[] = {{mat4_rotateX, {3, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                        {mat4_rotateY, {0, 0.5, 0}, {0, 0, 1}, {1, 0, 0}},
                        {mat4_rotateZ, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}}};
  for (const Case& c : cases) {
    // Unequal scales and a translation make the side of the multiplication visible, which an
    // identity base would hide.
    double base[16] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 4, 5, 6, 1};
    double by_axis[16], general[16];
    c.rot(base, 0.7, by_axis);
    ASSERT_EQ(mat4_rotate(base, 0.7, c.axis.data(), general), general);
    expect_near_all(general, values(by_axis, 16));
    // Multiplying from the right by a rotation leaves the fourth column alone, so it is compared
    // exactly.
    EXPECT_EQ(values(by_axis + 12, 4), (std::vector<double>{4, 5, 6, 1}));

    double r[16];
    mat4_identity(r);
    c.rot(r, kPi / 2, nullptr);
    expect_near_all(transform(r, c.from).data(), c.to);
  }
  double m[16], d[16] = {};
  mat4_identity(m);
  const double zero_axis[3] = {0, 0, 0};
  // A zero axis cannot be normalised and names no rotation, which is reported by null.
  EXPECT_EQ(mat4_rotate(m, 1.0, zero_axis, d), nullptr);
}

TEST(Mat4, InverseDeterminantAndTranspose) {
  double m[16];
  mat4_identity(m);
  const double t[3] = {1, -2, 3}, s[3] = {2, 3, 4}, axis[3] = {1, 1, 0};
  mat4_translate(m, t, nullptr);
  mat4_rotate(m, 0.4, axis, nullptr);
  mat4_scale(m, s, nullptr);
  // Translation and rotation each have determinant 1, so only the scales count: 2 * 3 * 4 = 24.
  EXPECT_NEAR(mat4_determinant(m), 24, 1e-12);

  double inv[16], prod[16];
  ASSERT_EQ(mat4_inverse(m, inv), inv);
  mat4_multiply(m, inv, prod);
  expect_near_all(prod, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 1e-12);

  // A non-symmetric matrix worked by hand: upper triangular, determinant the diagonal product.
  double u[16] = {2, 0, 0, 0, 1, 3, 0, 0, 5, 7, -1, 0, 4, 6, 8, 0.5};
  EXPECT_NEAR(mat4_determinant(u), -3, kEps);
  double ut[16];
  mat4_transpose(u, ut);
  EXPECT_NEAR(mat4_determinant(ut), -3, kEps);
  // Element 1 of the transpose is element 4 of u, which is 1, and element 4 is element 1 of u,
  // which is 0.
  EXPECT_EQ(ut[1], 1);
  EXPECT_EQ(ut[4], 0);

  // The second column is twice the first, in the upper left 3x3 block as well, so both inverse
  // functions below have to refuse it.
  double singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
  double dest[16];
  // Filled with a marker value so that even a partial write before the failure would be noticed.
  std::fill(dest, dest + 16, -1.0);
  EXPECT_EQ(mat4_inverse(singular, dest), nullptr);
  EXPECT_EQ(values(dest, 16), std::vector<double>(16, -1.0));
  EXPECT_EQ(mat4_toInverseMat3(singular, dest), nullptr);
  EXPECT_EQ(values(dest, 16), std::vector<double>(16, -1.0));
}

TEST(Mat4, BlockInverseAndRotationPart) {
  double m[16];
  mat4_identity(m);
  const double t[3] = {7, 8, 9}, s[3] = {2, 4, 5};
  mat4_translate(m, t, nullptr);
  mat4_scale(m, s, nullptr);
  double inv3[9];
  // Only the upper left block is inverted, giving 1/2, 1/4 and 1/5; the translation plays no part.
  expect_near_all(mat4_toInverseMat3(m, inv3), {0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.2});
  double r[16];
  mat4_toRotationMat(m, r);
  // The block is copied as it stands, scales included, and only the translation is cleared. The
  // result is a pure rotation only if the input had no scale.
  expect_near_all(r, {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1});
  // Without a destination the 3x3 result goes to new memory, not over m, and the caller must free
  // it.
  double* alloc = mat4_toInverseMat3(m, nullptr);
  ASSERT_NE(alloc, nullptr);
  expect_near_all(alloc, values(inv3, 9));
  std::free(alloc);
}

TEST(Mat4, Projections) {
  double p[16];
  // The angle is in degrees. At 90 the scale is 1 / tan(45) = 1, and the depth terms are -(100 +
  // 1) / (100 - 1) and -2 * 100 * 1 / (100 - 1).
  mat4_perspective(90, 1, 1, 100, p);
  EXPECT_NEAR(p[0], 1, kEps);
  EXPECT_NEAR(p[5], 1, kEps);
  EXPECT_NEAR(p[10], -101.0 / 99.0, kEps);
  EXPECT_EQ(p[11], -1);
  EXPECT_NEAR(p[14], -200.0 / 99.0, kEps);
  EXPECT_EQ(p[15], 0);

  double f[16];
  // The arguments are left, right, bottom, top, near and far. The box is off centre in x only, so
  // element 8 is (3 - 1) / (3 + 1) = 0.5 while element 9 is 0.
  mat4_frustum(-1, 3, -2, 2, 1, 10, f);
  expect_near_all(f, {0.5, 0, 0, 0, 0, 0.5, 0, 0, 0.5, 0, -11.0 / 9, -1, 0, 0, -20.0 / 9, 0});

  double o[16];
  mat4_ortho(0, 4, 0, 2, -1, 1, o);
  // The box corners go to the corners of the unit cube.
  expect_near_all(transform(o, {0, 0, 1}).data(), {-1, -1, -1});
  // The view looks along negative z, so z = -1 is the far side and maps to +1, while z = 1 is the
  // near side and maps to -1.
  expect_near_all(transform(o, {4, 2, -1}).data(), {1, 1, 1});
}

TEST(Mat4, LookAt) {
  const double up[3] = {0, 1, 0}, origin[3] = {0, 0, 0};
  const double eye[3] = {0, 0, 5};
  double v[16];
  // The eye already looks down negative z, so no turn is needed and the matrix just moves the
  // world by -5.
  mat4_lookAt(eye, origin, up, v);
  expect_near_all(v, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1});

  // From the side: the centre lies straight ahead (negative z), up stays up.
  const double side[3] = {4, 1, 0}, target[3] = {0, 1, 0};
  mat4_lookAt(side, target, up, v);
  // The target is 4 units from the eye, hence z = -4. The next point is one unit above the eye and
  // maps to (0, 1, 0).
  expect_near_all(transform(v, {0, 1, 0}).data(), {0, 0, -4});
  expect_near_all(transform(v, {4, 2, 0}).data(), {0, 1, 0});

  double same[16] = {};
  // With the eye at the centre there is no viewing direction, and the result is the identity,
  // without the eye's translation.
  mat4_lookAt(eye, eye, up, same);
  expect_near_all(same, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
}

TEST(Mat4, MultiplyAllowsTheDestToAliasEitherOperand) {
  double a[16], b[16], want[16];
  mat4_identity(a);
  mat4_rotateX(a, 0.3, nullptr);
  const double t[3] = {1, 2, 3};
  mat4_identity(b);
  mat4_translate(b, t, nullptr);
  mat4_rotateY(b, 1.1, nullptr);
  mat4_multiply(a, b, want);
  double b2[16];
  // Works on a copy, because b is needed unchanged for the second call.
  mat4_set(b, b2);
  mat4_multiply(a, b2, b2);
  expect_near_all(b2, values(want, 16));
  // Comes last, since without a destination the product overwrites a.
  mat4_multiply(a, b, nullptr);
  expect_near_all(a, values(want, 16));
}

// ---- quat ----

// A unit quaternion for a rotation of angle about a unit axis.
std::vector<double> axis_angle(double x, double y, double z, double angle) {
  // Elements are stored x, y, z, w with the scalar last, and both parts use half the angle.
  double s = std::sin(angle / 2);
  return {x * s, y * s, z * s, std::cos(angle / 2)};
}

TEST(Quat, RotatesVectorsAsItsMatrixDoes) {
  std::vector<double> q = axis_angle(0, 0, 1, kPi / 2);
  double v[3] = {1, 0, 0}, d[3];
  expect_near_all(quat_multiplyVec3(q.data(), v, d), {0, 1, 0});

  std::vector<double> g = axis_angle(0.48, 0.6, 0.64, 0.9);  // unit axis
  double m3[9], m4[16], w[3] = {0.3, -1.2, 2.0};
  quat_toMat3(g.data(), m3);
  quat_toMat4(g.data(), m4);
  quat_multiplyVec3(g.data(), w, d);
  expect_near_all(transform(m4, values(w, 3)).data(), values(d, 3));
  // The 3x3 matrix is stored by columns, so one row is spread over elements row, 3 + row and 6 +
  // row.
  for (int row = 0; row < 3; ++row) {
    EXPECT_NEAR(m3[row] * w[0] + m3[3 + row] * w[1] + m3[6 + row] * w[2], d[row], kEps);
  }
  const double t[3] = {5, 6, 7};
  double rt[16];
  // The rotation acts first and the translation is added afterwards, so t itself is not turned.
  mat4_fromRotationTranslation(g.data(), t, rt);
  expect_near_all(transform(rt, values(w, 3)).data(), {d[0] + 5, d[1] + 6, d[2] + 7});
}

TEST(Quat, ProductInverseAndNormalisation) {
  std::vector<double> a = axis_angle(1, 0, 0, 0.5), b = axis_angle(0, 1, 0, -1.3);
  double ab[4], v[3] = {1, 2, 3}, step[3], once[3];
  quat_multiply(a.data(), b.data(), ab);
  // (a * b) v = a (b v)
  quat_multiplyVec3(b.data(), v, step);
  // Without a destination the result replaces step, which then holds a (b v) for the comparison.
  quat_multiplyVec3(a.data(), step, nullptr);
  quat_multiplyVec3(ab, v, once);
  expect_near_all(once, values(step, 3));

  double q[4] = {1, 2, -2, 4}, inv[4], prod[4];  // length 5
  quat_inverse(q, inv);
  // The inverse is the conjugate divided by the squared length, 1 + 4 + 4 + 16 = 25. For a unit
  // quaternion the two would be equal, so this one has length 5.
  expect_near_all(inv, {-1 / 25.0, -2 / 25.0, 2 / 25.0, 4 / 25.0});
  expect_near_all(quat_multiply(q, inv, prod), {0, 0, 0, 1});
  EXPECT_NEAR(quat_length(q), 5, kEps);
  EXPECT_NEAR(quat_dot(q, inv), (-1 - 4 - 4 + 16) / 25.0, kEps);
  double c[4];
  expect_near_all(quat_conjugate(q, c), {-1, -2, 2, 4});
  double n[4];
  expect_near_all(quat_normalize(q, n), {0.2, 0.4, -0.4, 0.8});

  double zero[4] = {};
  // A zero quaternion has no inverse; it gives zero, not a division by zero. Normalising does the
  // same.
  expect_near_all(quat_inverse(zero, inv), {0, 0, 0, 0});
  expect_near_all(quat_normalize(zero, n), {0, 0, 0, 0});

  double partial[4] = {0.6, 0, 0, 99};
  // The old w of 99 is ignored. The new one is the negative root, -sqrt(|1 - 0.36|) = -0.8, so a
  // caller who expects a positive w gets the other sign.
  expect_near_all(quat_calculateW(partial, nullptr), {0.6, 0, 0, -0.8});
  double over[4] = {1, 1, 0, 0};  // |1 - 2| under the root
  expect_near_all(quat_calculateW(over, nullptr), {1, 1, 0, -1});
}

TEST(Quat, Slerp) {
  std::vector<double> a = axis_angle(0, 0, 1, 0), b = axis_angle(0, 0, 1, kPi / 2);
  double d[4];
  // Halfway between no turn and a quarter turn is a turn of 45 degrees about the same axis.
  expect_near_all(quat_slerp(a.data(), b.data(), 0.5, d), axis_angle(0, 0, 1, kPi / 4));
  expect_near_all(quat_slerp(a.data(), b.data(), 0.0, d), a);
  expect_near_all(quat_slerp(a.data(), b.data(), 1.0, d), b, 1e-12);

  // Equal unit quaternions: the first comes back unchanged.
  std::vector<double> g = axis_angle(0.48, 0.6, 0.64, 0.9), g2 = g;
  // Compared exactly: the input is handed back with no arithmetic that could round it.
  EXPECT_EQ(values(quat_slerp(g.data(), g2.data(), 0.3, d), 4), g);
  // Nearly equal: the element-wise average.
  std::vector<double> h = axis_angle(0, 0, 1, 1e-4);
  quat_slerp(a.data(), h.data(), 0.9, d);
  // The weight of 0.9 has no effect this close together: z is h[2] / 2, not 0.9 * h[2].
  expect_near_all(d, {0, 0, h[2] / 2, (1 + h[3]) / 2});
}

}  // namespace

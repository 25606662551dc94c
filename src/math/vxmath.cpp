// Vector, matrix and quaternion helpers on caller-owned double arrays (column-major matrices).
// Every operation reads its operands into locals before writing, so dest may alias any argument.

#include <vxtof/vxmath.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// The block comes from calloc, so whoever ends up with the pointer releases it with free. The
// result is null when the allocation fails.
double* alloc_zeroed(size_t count) {
  return static_cast<double*>(std::calloc(count, sizeof(double)));
}

// A null src is allowed and gives a zero-filled array, so vec3_create(nullptr) returns a new {0,
// 0, 0}.
double* create_copy(const double* src, size_t count) {
  double* out = alloc_zeroed(count);
  if (out != nullptr && src != nullptr) std::memcpy(out, src, count * sizeof(double));
  return out;
}

// Destination of the calls that allocate when none is given.
double* dest_or_alloc(double* dest, size_t count) {
  // Null comes back only when an allocation fails, which is why the callers test the result before
  // writing. A block allocated here belongs to the caller of the public function.
  return dest != nullptr ? dest : alloc_zeroed(count);
}

// memmove also copes with ranges that partly overlap. Unlike most calls here, the set functions
// built on this have no default for a null dest, so it must point to room for count doubles.
double* copy_into(const double* src, double* dest, size_t count) {
  if (dest != src) std::memmove(dest, src, count * sizeof(double));
  return dest;
}

// The "[%f, %f, ...]" text forms.
int format_values(const double* values, int count, char* buf, size_t buf_len) {
  // A one-byte target gives snprintf a valid pointer when there is no buffer or no room left. With
  // a null buf the function only measures, whatever buf_len says.
  char scratch[1];
  char* out = buf;
  size_t room = buf_len;
  if (out == nullptr) {
    out = scratch;
    room = 0;
  }
  int total = 0;
  for (int i = 0; i < count; ++i) {
    const char* lead = i == 0 ? "[" : ", ";
    size_t used = static_cast<size_t>(total);
    // Text past the end of the buffer is counted but not stored, and snprintf keeps the stored
    // part terminated when buf_len is above zero. For {1, 2, 3} and a buf_len of 8 the buffer
    // holds "[1.0000" and the result is 30, so the full text needs 31 bytes.
    int n = std::snprintf(used < room ? out + used : scratch, used < room ? room - used : 0, "%s%f",
                          lead, values[i]);
    // A negative count is an output error of snprintf and is passed on at once, without the
    // closing bracket.
    if (n < 0) return n;
    total += n;
  }
  size_t used = static_cast<size_t>(total);
  int n = std::snprintf(used < room ? out + used : scratch, used < room ? room - used : 0, "]");
  if (n < 0) return n;
  return total + n;
}

// dest = a * b for column-major 4 x 4 matrices.
void mul4(const double* a, const double* b, double* dest) {
  // The product is built in r because each entry needs a whole row of a and a whole column of b.
  // Writing straight into dest would spoil later entries when dest is one of the operands.
  double r[16];
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      r[col * 4 + row] = a[row] * b[col * 4] + a[4 + row] * b[col * 4 + 1] +
                         a[8 + row] * b[col * 4 + 2] + a[12 + row] * b[col * 4 + 3];
    }
  }
  std::memcpy(dest, r, sizeof r);
}

// Rotation part of a unit quaternion as three columns of three.
void quat_rotation(const double* q, double m[9]) {
  // Components are ordered x, y, z, w, and the length is not checked or corrected. A quarter turn
  // about z has z = w = √½, so zz and wz are both 1 and the first column becomes (0, 1, 0): x
  // turns into y.
  double x = q[0], y = q[1], z = q[2], w = q[3];
  double x2 = x + x, y2 = y + y, z2 = z + z;
  double xx = x * x2, xy = x * y2, xz = x * z2;
  double yy = y * y2, yz = y * z2, zz = z * z2;
  double wx = w * x2, wy = w * y2, wz = w * z2;
  m[0] = 1 - (yy + zz);
  m[1] = xy + wz;
  m[2] = xz - wy;
  m[3] = xy - wz;
  m[4] = 1 - (xx + zz);
  m[5] = yz + wx;
  m[6] = xz + wy;
  m[7] = yz - wx;
  m[8] = 1 - (xx + yy);
}

// dest = mat * r for a rotation r given as three columns of three; column 3 is kept.
double* apply_rotation(double* mat, const double r[9], double* dest) {
  // The rotation is multiplied on the right, so it acts before whatever mat already does, in mat's
  // own axes.
  if (dest == nullptr) dest = mat;
  // Twelve values are enough, since the fourth column takes no part in the product. When dest is
  // another array that column is copied separately.
  double a[12];
  std::memcpy(a, mat, sizeof a);
  if (dest != mat) {
    dest[12] = mat[12];
    dest[13] = mat[13];
    dest[14] = mat[14];
    dest[15] = mat[15];
  }
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 4; ++row) {
      dest[col * 4 + row] =
          a[row] * r[col * 3] + a[4 + row] * r[col * 3 + 1] + a[8 + row] * r[col * 3 + 2];
    }
  }
  return dest;
}

}  // namespace

extern "C" {

// ---- vec3 ----

double* vec3_create(const double* vec) { return create_copy(vec, 3); }

double* vec3_set(const double* vec, double* dest) { return copy_into(vec, dest, 3); }

// A null dest means the result replaces the first operand, which is why vec is not const; the
// arithmetic calls below share this convention. Each component depends only on its own index, so
// working in place needs no copy.
double* vec3_add(double* vec, const double* vec2, double* dest) {
  if (dest == nullptr) dest = vec;
  for (int i = 0; i < 3; ++i) dest[i] = vec[i] + vec2[i];
  return dest;
}

double* vec3_subtract(double* vec, const double* vec2, double* dest) {
  if (dest == nullptr) dest = vec;
  for (int i = 0; i < 3; ++i) dest[i] = vec[i] - vec2[i];
  return dest;
}

double* vec3_multiply(double* vec, const double* vec2, double* dest) {
  if (dest == nullptr) dest = vec;
  for (int i = 0; i < 3; ++i) dest[i] = vec[i] * vec2[i];
  return dest;
}

double* vec3_negate(double* vec, double* dest) {
  if (dest == nullptr) dest = vec;
  for (int i = 0; i < 3; ++i) dest[i] = -vec[i];
  return dest;
}

double* vec3_scale(double* vec, double val, double* dest) {
  if (dest == nullptr) dest = vec;
  for (int i = 0; i < 3; ++i) dest[i] = vec[i] * val;
  return dest;
}

// A zero vector gives zeros where the division would give NaNs. Otherwise the components are
// divided by the length: (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
double* vec3_normalize(double* vec, double* dest) {
  if (dest == nullptr) dest = vec;
  double x = vec[0], y = vec[1], z = vec[2];
  double len = std::sqrt(x * x + y * y + z * z);
  if (len == 0.0) {
    dest[0] = dest[1] = dest[2] = 0.0;
    return dest;
  }
  if (len != 1.0) {
    double inv = 1.0 / len;
    x *= inv;
    y *= inv;
    z *= inv;
  }
  dest[0] = x;
  dest[1] = y;
  dest[2] = z;
  return dest;
}

// The order of the operands sets the sign: x cross y is z, and y cross x is -z. The locals matter
// in place, because the second and third results still need components that the first ones have
// overwritten.
double* vec3_cross(double* vec, const double* vec2, double* dest) {
  if (dest == nullptr) dest = vec;
  double x = vec[0], y = vec[1], z = vec[2];
  double x2 = vec2[0], y2 = vec2[1], z2 = vec2[2];
  dest[0] = y * z2 - z * y2;
  dest[1] = z * x2 - x * z2;
  dest[2] = x * y2 - y * x2;
  return dest;
}

double vec3_length(const double* vec) {
  return std::sqrt(vec[0] * vec[0] + vec[1] * vec[1] + vec[2] * vec[2]);
}

double vec3_dot(const double* vec, const double* vec2) {
  return vec[0] * vec2[0] + vec[1] * vec2[1] + vec[2] * vec2[2];
}

// The result points from vec2 toward vec, with length 1. Two equal points have no direction and
// give zeros.
double* vec3_direction(double* vec, const double* vec2, double* dest) {
  if (dest == nullptr) dest = vec;
  double x = vec[0] - vec2[0], y = vec[1] - vec2[1], z = vec[2] - vec2[2];
  double len = std::sqrt(x * x + y * y + z * z);
  if (len == 0.0) {
    dest[0] = dest[1] = dest[2] = 0.0;
    return dest;
  }
  double inv = 1.0 / len;
  dest[0] = x * inv;
  dest[1] = y * inv;
  dest[2] = z * inv;
  return dest;
}

// t is not clamped: 0 gives vec, and values outside 0 to 1 continue along the line beyond the end
// points. Between 2 and 6, a t of 0.25 gives 2 + 0.25 * 4 = 3.
double* vec3_lerp(double* vec, const double* vec2, double t, double* dest) {
  if (dest == nullptr) dest = vec;
  for (int i = 0; i < 3; ++i) dest[i] = vec[i] + t * (vec2[i] - vec[i]);
  return dest;
}

double vec3_dist(const double* vec, const double* vec2) {
  double x = vec2[0] - vec[0], y = vec2[1] - vec[1], z = vec2[2] - vec[2];
  return std::sqrt(x * x + y * y + z * z);
}

// Takes a window position with a depth of 0 to 1 back through the inverse of proj * view. The
// viewport is x, y, width and height, and neither size may be zero. On failure the result is null
// and dest is not written.
double* vec3_unproject(double* vec, const double* view, const double* proj, const double* viewport,
                       double* dest) {
  if (dest == nullptr) dest = vec;
  // Maps the window to the range -1 to 1 on each axis. In a viewport of {0, 0, 640, 480} the point
  // (320, 240, 0.5) becomes (0, 0, 0), with w set to 1.
  double v[4] = {(vec[0] - viewport[0]) * 2.0 / viewport[2] - 1.0,
                 (vec[1] - viewport[1]) * 2.0 / viewport[3] - 1.0, 2.0 * vec[2] - 1.0, 1.0};
  double m[16];
  mul4(proj, view, m);
  // The inverse replaces m in place; a null result means that the combined matrix is singular and
  // there is no way back.
  if (mat4_inverse(m, nullptr) == nullptr) return nullptr;
  mat4_multiplyVec4(m, v, nullptr);
  // The division by w undoes the perspective, and a w of zero would mean a point at infinity.
  if (v[3] == 0.0) return nullptr;
  dest[0] = v[0] / v[3];
  dest[1] = v[1] / v[3];
  dest[2] = v[2] / v[3];
  return dest;
}

// The result is the length of the full text without the terminator, even when the buffer was too
// short, so a caller can measure first and allocate afterwards.
int vec3_str(const double* vec, char* buf, size_t buf_len) {
  return format_values(vec, 3, buf, buf_len);
}

// ---- mat3 ----

double* mat3_create(const double* mat) { return create_copy(mat, 9); }

double* mat3_set(const double* mat, double* dest) { return copy_into(mat, dest, 9); }

double* mat3_identity(double* dest) {
  dest = dest_or_alloc(dest, 9);
  if (dest == nullptr) return nullptr;
  // In an array of nine the diagonal lies at 0, 4 and 8, the multiples of 4.
  for (int i = 0; i < 9; ++i) dest[i] = (i % 4 == 0) ? 1.0 : 0.0;
  return dest;
}

double* mat3_transpose(double* mat, double* dest) {
  if (dest == nullptr) dest = mat;
  double a[9];
  // Without the copy an in-place transpose would read entries that it has already replaced.
  std::memcpy(a, mat, sizeof a);
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) dest[col * 3 + row] = a[row * 3 + col];
  }
  return dest;
}

double* mat3_toMat4(const double* mat, double* dest) {
  double a[9];
  // Copied before dest is touched, so a 3 x 3 matrix can be widened inside its own array if that
  // has room for 16 values.
  std::memcpy(a, mat, sizeof a);
  dest = dest_or_alloc(dest, 16);
  if (dest == nullptr) return nullptr;
  for (int col = 0; col < 3; ++col) {
    dest[col * 4] = a[col * 3];
    dest[col * 4 + 1] = a[col * 3 + 1];
    dest[col * 4 + 2] = a[col * 3 + 2];
    dest[col * 4 + 3] = 0.0;
  }
  dest[12] = dest[13] = dest[14] = 0.0;
  dest[15] = 1.0;
  return dest;
}

double* mat3_inverse(double* mat, double* dest) {
  // Through the mat4 block inverse, as the camera code expects; the temporary lives on the stack.
  double tmp[16];
  mat3_toMat4(mat, tmp);
  // The target is settled here and is not null, so mat4_toInverseMat3 has no reason to allocate.
  double* target = dest != nullptr ? dest : mat;
  mat4_toInverseMat3(tmp, target);
  return target;
}

// Computes mat * mat2, so a vector multiplied by the result goes through mat2 first. Both operands
// are copied because each output column reads all of mat.
double* mat3_multiply(double* mat, const double* mat2, double* dest) {
  if (dest == nullptr) dest = mat;
  double a[9], b[9];
  std::memcpy(a, mat, sizeof a);
  std::memcpy(b, mat2, sizeof b);
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) {
      dest[col * 3 + row] =
          a[row] * b[col * 3] + a[3 + row] * b[col * 3 + 1] + a[6 + row] * b[col * 3 + 2];
    }
  }
  return dest;
}

int mat3_str(const double* mat, char* buf, size_t buf_len) {
  return format_values(mat, 9, buf, buf_len);
}

// ---- mat4 ----

double* mat4_create(const double* mat) { return create_copy(mat, 16); }

double* mat4_set(const double* mat, double* dest) { return copy_into(mat, dest, 16); }

double* mat4_identity(double* dest) {
  dest = dest_or_alloc(dest, 16);
  if (dest == nullptr) return nullptr;
  // In an array of sixteen the diagonal lies at 0, 5, 10 and 15, the multiples of 5.
  for (int i = 0; i < 16; ++i) dest[i] = (i % 5 == 0) ? 1.0 : 0.0;
  return dest;
}

double* mat4_transpose(double* mat, double* dest) {
  if (dest == nullptr) dest = mat;
  double a[16];
  std::memcpy(a, mat, sizeof a);
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) dest[col * 4 + row] = a[row * 4 + col];
  }
  return dest;
}

namespace {

// The twelve 2 x 2 minors of the column pairs (0,1) and (2,3) that the determinant and the
// inverse share.
struct Minors4 {
  // Entries i and 11 - i use complementary rows: b[0] covers rows 0 and 1, b[11] rows 2 and 3. The
  // determinant and the inverse rely on this order, so it can't be changed here alone.
  double b[12];
  double det;
};

Minors4 minors4(const double* m) {
  // The first digit of each name is the column and the second the row, following the storage
  // order.
  double a00 = m[0], a01 = m[1], a02 = m[2], a03 = m[3];
  double a10 = m[4], a11 = m[5], a12 = m[6], a13 = m[7];
  double a20 = m[8], a21 = m[9], a22 = m[10], a23 = m[11];
  double a30 = m[12], a31 = m[13], a32 = m[14], a33 = m[15];
  Minors4 r;
  r.b[0] = a00 * a11 - a01 * a10;
  r.b[1] = a00 * a12 - a02 * a10;
  r.b[2] = a00 * a13 - a03 * a10;
  r.b[3] = a01 * a12 - a02 * a11;
  r.b[4] = a01 * a13 - a03 * a11;
  r.b[5] = a02 * a13 - a03 * a12;
  r.b[6] = a20 * a31 - a21 * a30;
  r.b[7] = a20 * a32 - a22 * a30;
  r.b[8] = a20 * a33 - a23 * a30;
  r.b[9] = a21 * a32 - a22 * a31;
  r.b[10] = a21 * a33 - a23 * a31;
  r.b[11] = a22 * a33 - a23 * a32;
  const double* b = r.b;
  // Expansion along the first two columns: each minor is multiplied by its complement, with the
  // signs + - + + - +. For the identity only b[0] * b[11] = 1 is left.
  r.det = b[0] * b[11] - b[1] * b[10] + b[2] * b[9] + b[3] * b[8] - b[4] * b[7] + b[5] * b[6];
  return r;
}

}  // namespace

double mat4_determinant(const double* mat) { return minors4(mat).det; }

// The determinant is tested before dest is chosen, so a singular matrix returns null with mat and
// dest unchanged. Only an exact zero counts; a nearly singular matrix is still divided by its tiny
// determinant. A null dest overwrites mat and does not allocate.
double* mat4_inverse(double* mat, double* dest) {
  Minors4 mn = minors4(mat);
  if (mn.det == 0.0) return nullptr;
  if (dest == nullptr) dest = mat;
  const double* b = mn.b;
  // All sixteen values have to be in locals before the first write, because dest is often mat
  // itself.
  double a00 = mat[0], a01 = mat[1], a02 = mat[2], a03 = mat[3];
  double a10 = mat[4], a11 = mat[5], a12 = mat[6], a13 = mat[7];
  double a20 = mat[8], a21 = mat[9], a22 = mat[10], a23 = mat[11];
  double a30 = mat[12], a31 = mat[13], a32 = mat[14], a33 = mat[15];
  double inv = 1.0 / mn.det;
  // Each entry is a signed 3 x 3 cofactor, put together from three matrix entries and three shared
  // minors, then divided by the determinant.
  dest[0] = (a11 * b[11] - a12 * b[10] + a13 * b[9]) * inv;
  dest[1] = (-a01 * b[11] + a02 * b[10] - a03 * b[9]) * inv;
  dest[2] = (a31 * b[5] - a32 * b[4] + a33 * b[3]) * inv;
  dest[3] = (-a21 * b[5] + a22 * b[4] - a23 * b[3]) * inv;
  dest[4] = (-a10 * b[11] + a12 * b[8] - a13 * b[7]) * inv;
  dest[5] = (a00 * b[11] - a02 * b[8] + a03 * b[7]) * inv;
  dest[6] = (-a30 * b[5] + a32 * b[2] - a33 * b[1]) * inv;
  dest[7] = (a20 * b[5] - a22 * b[2] + a23 * b[1]) * inv;
  dest[8] = (a10 * b[10] - a11 * b[8] + a13 * b[6]) * inv;
  dest[9] = (-a00 * b[10] + a01 * b[8] - a03 * b[6]) * inv;
  dest[10] = (a30 * b[4] - a31 * b[2] + a33 * b[0]) * inv;
  dest[11] = (-a20 * b[4] + a21 * b[2] - a23 * b[0]) * inv;
  dest[12] = (-a10 * b[9] + a11 * b[7] - a12 * b[6]) * inv;
  dest[13] = (a00 * b[9] - a01 * b[7] + a02 * b[6]) * inv;
  dest[14] = (-a30 * b[3] + a31 * b[1] - a32 * b[0]) * inv;
  dest[15] = (a20 * b[3] - a21 * b[1] + a22 * b[0]) * inv;
  return dest;
}

// Clears the translation and keeps the upper 3 x 3 part as it is, including any scale. Entries 3,
// 7 and 11 are copied too, not reset.
double* mat4_toRotationMat(const double* mat, double* dest) {
  double a[16];
  std::memcpy(a, mat, sizeof a);
  dest = dest_or_alloc(dest, 16);
  if (dest == nullptr) return nullptr;
  std::memcpy(dest, a, sizeof a);
  dest[12] = dest[13] = dest[14] = 0.0;
  dest[15] = 1.0;
  return dest;
}

double* mat4_toMat3(const double* mat, double* dest) {
  double a[16];
  std::memcpy(a, mat, sizeof a);
  dest = dest_or_alloc(dest, 9);
  if (dest == nullptr) return nullptr;
  for (int col = 0; col < 3; ++col) {
    // Skips the fourth row and column: entries 4 to 6 of the source land in 3 to 5 of the result.
    for (int row = 0; row < 3; ++row) dest[col * 3 + row] = a[col * 4 + row];
  }
  return dest;
}

// Inverts the upper left 3 x 3 part and does not transpose the result. Null means either a zero
// determinant or a failed allocation.
double* mat4_toInverseMat3(const double* mat, double* dest) {
  double a00 = mat[0], a01 = mat[1], a02 = mat[2];
  double a10 = mat[4], a11 = mat[5], a12 = mat[6];
  double a20 = mat[8], a21 = mat[9], a22 = mat[10];
  double b01 = a22 * a11 - a12 * a21;
  double b11 = -a22 * a10 + a12 * a20;
  double b21 = a21 * a10 - a11 * a20;
  // The three cofactors of the first column give the determinant and are used again in the result.
  // For a diagonal of 2, 4, 5 b01 is 20 and d is 40, so the first entry becomes 0.5.
  double d = a00 * b01 + a01 * b11 + a02 * b21;
  // Tested before the allocation, so a singular matrix leaves no block behind for the caller to
  // free.
  if (d == 0.0) return nullptr;
  double id = 1.0 / d;
  dest = dest_or_alloc(dest, 9);
  if (dest == nullptr) return nullptr;
  dest[0] = b01 * id;
  dest[1] = (-a22 * a01 + a02 * a21) * id;
  dest[2] = (a12 * a01 - a02 * a11) * id;
  dest[3] = b11 * id;
  dest[4] = (a22 * a00 - a02 * a20) * id;
  dest[5] = (-a12 * a00 + a02 * a10) * id;
  dest[6] = b21 * id;
  dest[7] = (-a21 * a00 + a01 * a20) * id;
  dest[8] = (a11 * a00 - a01 * a10) * id;
  return dest;
}

// The order matters: the result applies mat2 first and then mat.
double* mat4_multiply(double* mat, const double* mat2, double* dest) {
  if (dest == nullptr) dest = mat;
  mul4(mat, mat2, dest);
  return dest;
}

// Treats vec as a point with w = 1, so the translation is added. The fourth row is ignored and
// nothing is divided by w, which makes this unsuitable for projection matrices; mat4_multiplyVec4
// keeps w for them.
double* mat4_multiplyVec3(const double* mat, double* vec, double* dest) {
  if (dest == nullptr) dest = vec;
  double x = vec[0], y = vec[1], z = vec[2];
  for (int row = 0; row < 3; ++row) {
    dest[row] = mat[row] * x + mat[4 + row] * y + mat[8 + row] * z + mat[12 + row];
  }
  return dest;
}

double* mat4_multiplyVec4(const double* mat, double* vec, double* dest) {
  if (dest == nullptr) dest = vec;
  double x = vec[0], y = vec[1], z = vec[2], w = vec[3];
  for (int row = 0; row < 4; ++row) {
    dest[row] = mat[row] * x + mat[4 + row] * y + mat[8 + row] * z + mat[12 + row] * w;
  }
  return dest;
}

// Multiplies a translation on the right, so vec is measured in mat's own axes. If mat scales by 2,
// a shift of (3, 0, 0) moves the origin by 6.
double* mat4_translate(double* mat, const double* vec, double* dest) {
  if (dest == nullptr) dest = mat;
  double x = vec[0], y = vec[1], z = vec[2];
  double a[16];
  std::memcpy(a, mat, sizeof a);
  // Only the fourth column changes; the first twelve values need copying just when the result goes
  // elsewhere.
  if (dest != mat) std::memcpy(dest, a, 12 * sizeof(double));
  for (int row = 0; row < 4; ++row) {
    dest[12 + row] = a[row] * x + a[4 + row] * y + a[8 + row] * z + a[12 + row];
  }
  return dest;
}

double* mat4_scale(double* mat, const double* vec, double* dest) {
  if (dest == nullptr) dest = mat;
  double s[3] = {vec[0], vec[1], vec[2]};
  double a[16];
  std::memcpy(a, mat, sizeof a);
  for (int col = 0; col < 3; ++col) {
    // Scaling on the right multiplies whole columns, so the translation in the fourth column keeps
    // its size.
    for (int row = 0; row < 4; ++row) dest[col * 4 + row] = a[col * 4 + row] * s[col];
  }
  for (int row = 0; row < 4; ++row) dest[12 + row] = a[12 + row];
  return dest;
}

// The angle is in radians and the axis may have any length but zero. A zero axis returns null
// before anything is written.
double* mat4_rotate(double* mat, double angle, const double* axis, double* dest) {
  double x = axis[0], y = axis[1], z = axis[2];
  double len = std::sqrt(x * x + y * y + z * z);
  if (len == 0.0) return nullptr;
  if (len != 1.0) {
    double inv = 1.0 / len;
    x *= inv;
    y *= inv;
    z *= inv;
  }
  // t is the weight of the part along the axis in the axis-angle formula. For the z axis and a
  // quarter turn the columns come out as (0, 1, 0), (-1, 0, 0) and (0, 0, 1), the same as in
  // mat4_rotateZ.
  double s = std::sin(angle), c = std::cos(angle), t = 1.0 - c;
  // Columns of the rotation about the unit axis.
  double r[9] = {x * x * t + c,     y * x * t + z * s, z * x * t - y * s,
                 x * y * t - z * s, y * y * t + c,     z * y * t + x * s,
                 x * z * t + y * s, y * z * t - x * s, z * z * t + c};
  return apply_rotation(mat, r, dest);
}

double* mat4_rotateX(double* mat, double angle, double* dest) {
  double s = std::sin(angle), c = std::cos(angle);
  // Written column by column: a positive angle turns y toward z.
  double r[9] = {1, 0, 0, 0, c, s, 0, -s, c};
  return apply_rotation(mat, r, dest);
}

double* mat4_rotateY(double* mat, double angle, double* dest) {
  double s = std::sin(angle), c = std::cos(angle);
  // The minus sign sits in the first column here, unlike for the other two axes, because a
  // positive angle turns z toward x.
  double r[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
  return apply_rotation(mat, r, dest);
}

double* mat4_rotateZ(double* mat, double angle, double* dest) {
  double s = std::sin(angle), c = std::cos(angle);
  // A positive angle turns x toward y.
  double r[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
  return apply_rotation(mat, r, dest);
}

// Looks down the negative z axis and maps the near plane to depth -1 and the far plane to 1 after
// the division by w. Left and right, bottom and top, and near and far must differ, since their
// differences are divisors and are not checked.
double* mat4_frustum(double left, double right, double bottom, double top, double near_z,
                     double far_z, double* dest) {
  dest = dest_or_alloc(dest, 16);
  if (dest == nullptr) return nullptr;
  double rl = right - left, tb = top - bottom, fn = far_z - near_z;
  std::memset(dest, 0, 16 * sizeof(double));
  dest[0] = near_z * 2.0 / rl;
  dest[5] = near_z * 2.0 / tb;
  dest[8] = (right + left) / rl;
  dest[9] = (top + bottom) / tb;
  dest[10] = -(far_z + near_z) / fn;
  // Puts -z into w, so the later division by w shrinks distant points.
  dest[11] = -1.0;
  dest[14] = -(far_z * near_z * 2.0) / fn;
  return dest;
}

double* mat4_perspective(double fovy, double aspect, double near_z, double far_z, double* dest) {
  // fovy is the full vertical angle in degrees; dividing by 360 and not 180 halves it on the way
  // to radians. With 90 the tangent is that of 45 degrees, so top equals near_z.
  double top = near_z * std::tan(fovy * std::numbers::pi / 360.0);
  double right = top * aspect;
  return mat4_frustum(-right, right, -top, top, near_z, far_z, dest);
}

// Maps the given box to -1 to 1 on each axis and leaves w at 1, so size does not depend on
// distance. As in mat4_frustum, the opposite bounds must differ.
double* mat4_ortho(double left, double right, double bottom, double top, double near_z,
                   double far_z, double* dest) {
  dest = dest_or_alloc(dest, 16);
  if (dest == nullptr) return nullptr;
  double rl = right - left, tb = top - bottom, fn = far_z - near_z;
  std::memset(dest, 0, 16 * sizeof(double));
  dest[0] = 2.0 / rl;
  dest[5] = 2.0 / tb;
  dest[10] = -2.0 / fn;
  dest[12] = -(left + right) / rl;
  dest[13] = -(top + bottom) / tb;
  dest[14] = -(far_z + near_z) / fn;
  dest[15] = 1.0;
  return dest;
}

double* mat4_lookAt(const double* eye, const double* center, const double* up, double* dest) {
  double ex = eye[0], ey = eye[1], ez = eye[2];
  double ux = up[0], uy = up[1], uz = up[2];
  double cx = center[0], cy = center[1], cz = center[2];
  // Equal points give no viewing direction, and the division by the length below would fail, so
  // the identity is returned. It is allocated as well when dest is null.
  if (ex == cx && ey == cy && ez == cz) return mat4_identity(dest);
  dest = dest_or_alloc(dest, 16);
  if (dest == nullptr) return nullptr;

  // z points from the centre to the eye, x = up × z, y = z × x.
  double z0 = ex - cx, z1 = ey - cy, z2 = ez - cz;
  double len = 1.0 / std::sqrt(z0 * z0 + z1 * z1 + z2 * z2);
  z0 *= len;
  z1 *= len;
  z2 *= len;
  double x0 = uy * z2 - uz * z1, x1 = uz * z0 - ux * z2, x2 = ux * z1 - uy * z0;
  len = std::sqrt(x0 * x0 + x1 * x1 + x2 * x2);
  // x is zero when up is parallel to the viewing direction, or is zero itself. y then becomes zero
  // too, and the matrix flattens those two axes but holds no NaNs.
  if (len == 0.0) {
    x0 = x1 = x2 = 0.0;
  } else {
    len = 1.0 / len;
    x0 *= len;
    x1 *= len;
    x2 *= len;
  }
  double y0 = z1 * x2 - z2 * x1, y1 = z2 * x0 - z0 * x2, y2 = z0 * x1 - z1 * x0;
  len = std::sqrt(y0 * y0 + y1 * y1 + y2 * y2);
  if (len == 0.0) {
    y0 = y1 = y2 = 0.0;
  } else {
    len = 1.0 / len;
    y0 *= len;
    y1 *= len;
    y2 *= len;
  }
  // The three axes form the rows, so in column order their components alternate. The last column
  // moves the eye to the origin: an eye at (0, 0, 5) looking at the origin with y up gives the
  // identity with -5 in entry 14.
  double m[16] = {x0,
                  y0,
                  z0,
                  0.0,
                  x1,
                  y1,
                  z1,
                  0.0,
                  x2,
                  y2,
                  z2,
                  0.0,
                  -(x0 * ex + x1 * ey + x2 * ez),
                  -(y0 * ex + y1 * ey + y2 * ez),
                  -(z0 * ex + z1 * ey + z2 * ez),
                  1.0};
  std::memcpy(dest, m, sizeof m);
  return dest;
}

// The result rotates first and then moves by vec. quat must have unit length, as quat_rotation
// does not normalize it.
double* mat4_fromRotationTranslation(const double* quat, const double* vec, double* dest) {
  double r[9];
  quat_rotation(quat, r);
  // vec is read before the first write, in case it lies inside dest.
  double t[3] = {vec[0], vec[1], vec[2]};
  dest = dest_or_alloc(dest, 16);
  if (dest == nullptr) return nullptr;
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) dest[col * 4 + row] = r[col * 3 + row];
    dest[col * 4 + 3] = 0.0;
  }
  dest[12] = t[0];
  dest[13] = t[1];
  dest[14] = t[2];
  dest[15] = 1.0;
  return dest;
}

int mat4_str(const double* mat, char* buf, size_t buf_len) {
  return format_values(mat, 16, buf, buf_len);
}

// ---- quat ----

double* quat_create(const double* quat) { return create_copy(quat, 4); }

double* quat_set(const double* quat, double* dest) { return copy_into(quat, dest, 4); }

double* quat_calculateW(double* quat, double* dest) {
  double x = quat[0], y = quat[1], z = quat[2];
  // Recovers w from x, y and z of a unit quaternion and ignores the old w. fabs keeps the root
  // real when rounding takes the sum of squares above 1. The negative root is chosen: (0, 0, 0.6)
  // gives a w of -0.8.
  double w = -std::sqrt(std::fabs(1.0 - x * x - y * y - z * z));
  if (dest == nullptr) dest = quat;
  dest[0] = x;
  dest[1] = y;
  dest[2] = z;
  dest[3] = w;
  return dest;
}

double quat_dot(const double* quat, const double* quat2) {
  return quat[0] * quat2[0] + quat[1] * quat2[1] + quat[2] * quat2[2] + quat[3] * quat2[3];
}

// Divides the conjugate by the squared length, so the input need not be normalized: (0, 0, 0, 2)
// gives (0, 0, 0, 0.5).
double* quat_inverse(double* quat, double* dest) {
  if (dest == nullptr) dest = quat;
  double q[4] = {quat[0], quat[1], quat[2], quat[3]};
  double dot = quat_dot(q, q);
  // A zero quaternion has no inverse; zeros keep NaNs out of the caller's data.
  double inv = dot != 0.0 ? 1.0 / dot : 0.0;
  dest[0] = -q[0] * inv;
  dest[1] = -q[1] * inv;
  dest[2] = -q[2] * inv;
  dest[3] = q[3] * inv;
  return dest;
}

// For a unit quaternion this equals quat_inverse without the division; for other lengths the two
// differ.
double* quat_conjugate(double* quat, double* dest) {
  if (dest == nullptr) dest = quat;
  dest[0] = -quat[0];
  dest[1] = -quat[1];
  dest[2] = -quat[2];
  dest[3] = quat[3];
  return dest;
}

double quat_length(const double* quat) { return std::sqrt(quat_dot(quat, quat)); }

double* quat_normalize(double* quat, double* dest) {
  if (dest == nullptr) dest = quat;
  double q[4] = {quat[0], quat[1], quat[2], quat[3]};
  double len = std::sqrt(quat_dot(q, q));
  // A zero quaternion stays zero, so the result has unit length only for an input that is not
  // zero.
  if (len == 0.0) {
    dest[0] = dest[1] = dest[2] = dest[3] = 0.0;
    return dest;
  }
  double inv = 1.0 / len;
  for (int i = 0; i < 4; ++i) dest[i] = q[i] * inv;
  return dest;
}

// Computes quat * quat2, which as a rotation applies quat2 first. Swapping the operands changes
// the sign of the cross terms and in general the result.
double* quat_multiply(double* quat, const double* quat2, double* dest) {
  if (dest == nullptr) dest = quat;
  double ax = quat[0], ay = quat[1], az = quat[2], aw = quat[3];
  double bx = quat2[0], by = quat2[1], bz = quat2[2], bw = quat2[3];
  dest[0] = ax * bw + aw * bx + ay * bz - az * by;
  dest[1] = ay * bw + aw * by + az * bx - ax * bz;
  dest[2] = az * bw + aw * bz + ax * by - ay * bx;
  dest[3] = aw * bw - ax * bx - ay * by - az * bz;
  return dest;
}

// Length is not corrected: the vector is scaled by the squared length of quat, so a quaternion of
// length 2 makes it four times as long.
double* quat_multiplyVec3(const double* quat, double* vec, double* dest) {
  if (dest == nullptr) dest = vec;
  double x = vec[0], y = vec[1], z = vec[2];
  double qx = quat[0], qy = quat[1], qz = quat[2], qw = quat[3];
  // q * v, then times the conjugate of q.
  double ix = qw * x + qy * z - qz * y;
  double iy = qw * y + qz * x - qx * z;
  double iz = qw * z + qx * y - qy * x;
  // The vector enters with w = 0, so no term with its own w appears. This w is needed only for the
  // second product.
  double iw = -qx * x - qy * y - qz * z;
  dest[0] = ix * qw - iw * qx - iy * qz + iz * qy;
  dest[1] = iy * qw - iw * qy - iz * qx + ix * qz;
  dest[2] = iz * qw - iw * qz - ix * qy + iy * qx;
  return dest;
}

double* quat_toMat3(const double* quat, double* dest) {
  double r[9];
  quat_rotation(quat, r);
  dest = dest_or_alloc(dest, 9);
  if (dest == nullptr) return nullptr;
  std::memcpy(dest, r, sizeof r);
  return dest;
}

double* quat_toMat4(const double* quat, double* dest) {
  static const double kZero[3] = {0.0, 0.0, 0.0};
  // A zero translation leaves a pure rotation matrix, and the allocation for a null dest happens
  // in the call.
  return mat4_fromRotationTranslation(quat, kZero, dest);
}

// Both inputs should have unit length, since their dot product is used as the cosine of the angle
// between them. t is not clamped.
double* quat_slerp(double* quat, const double* quat2, double t, double* dest) {
  if (dest == nullptr) dest = quat;
  double a[4] = {quat[0], quat[1], quat[2], quat[3]};
  double b[4] = {quat2[0], quat2[1], quat2[2], quat2[3]};
  double c = quat_dot(a, b);
  // Keeps acos within its range when rounding pushes the dot product past 1, and avoids an s of
  // zero. The first quaternion is returned whatever t is.
  if (std::fabs(c) >= 1.0) {
    std::memcpy(dest, a, sizeof a);
    return dest;
  }
  double theta = std::acos(c);
  double s = std::sqrt(1.0 - c * c);
  // Nearly parallel or nearly opposite inputs make s too small to divide by, so the two are mixed
  // half and half and t is not used.
  if (std::fabs(s) < 0.001) {
    for (int i = 0; i < 4; ++i) dest[i] = a[i] * 0.5 + b[i] * 0.5;
    return dest;
  }
  // The weights keep the result at unit length. At t = 0 they are 1 and 0; for inputs 90 degrees
  // apart and t = 0.5 both are sin 45° = 0.7071.
  double ra = std::sin((1.0 - t) * theta) / s;
  double rb = std::sin(t * theta) / s;
  for (int i = 0; i < 4; ++i) dest[i] = a[i] * ra + b[i] * rb;
  return dest;
}

int quat_str(const double* quat, char* buf, size_t buf_len) {
  return format_values(quat, 4, buf, buf_len);
}

}  // extern "C"

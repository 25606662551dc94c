/* Vector, 3 x 3 / 4 x 4 matrix and quaternion helpers on doubles, in the gl-matrix 1.x manner.
 *
 * Values are caller-owned double arrays: vec3 (x, y, z), quat (x, y, z, w), mat3 (9) and mat4 (16)
 * in column-major order (the translation of a mat4 is in elements 12, 13, 14).
 *
 * Conventions for every call below:
 * - dest is optional. Without it the result replaces the first operand (for the matrix or
 *   quaternion times vector calls: the vector). The result array is returned. Any argument may
 *   alias dest.
 * - The create calls, and the calls marked "allocates", return a new array from malloc when no
 *   dest is given; release it with free(). They return NULL when the allocation fails.
 * - The set calls copy their first argument into their second.
 * - The _str calls write the elements in storage order as "[%f, %f, ...]" into buf (at most
 *   buf_len bytes, always terminated when buf_len > 0) and return the length of the whole text, as
 *   snprintf does; a result of buf_len or more means the text was cut.
 * All calls are reentrant and touch only their arguments. */
#ifndef VXTOF_VXMATH_H
#define VXTOF_VXMATH_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* vec3 */

/* A zeroed vec3, or a copy of vec when given. */
VXTOF_API double *vec3_create(const double *vec);
VXTOF_API double *vec3_set(const double *vec, double *dest);
VXTOF_API double *vec3_add(double *vec, const double *vec2, double *dest);
VXTOF_API double *vec3_subtract(double *vec, const double *vec2, double *dest);
/* Element by element. */
VXTOF_API double *vec3_multiply(double *vec, const double *vec2, double *dest);
VXTOF_API double *vec3_negate(double *vec, double *dest);
VXTOF_API double *vec3_scale(double *vec, double val, double *dest);
/* Unit vector; a zero vector gives zeros, a vector of length 1 is copied unchanged. */
VXTOF_API double *vec3_normalize(double *vec, double *dest);
VXTOF_API double *vec3_cross(double *vec, const double *vec2, double *dest);
VXTOF_API double vec3_length(const double *vec);
VXTOF_API double vec3_dot(const double *vec, const double *vec2);
/* Unit vector from vec2 towards vec; zeros for equal points. */
VXTOF_API double *vec3_direction(double *vec, const double *vec2, double *dest);
/* vec + t * (vec2 - vec). */
VXTOF_API double *vec3_lerp(double *vec, const double *vec2, double t, double *dest);
VXTOF_API double vec3_dist(const double *vec, const double *vec2);
/* Window coordinates (viewport = x, y, width, height; z in 0..1) back to object space through the
 * inverse of proj * view. NULL when proj * view is singular or the point's w is 0. */
VXTOF_API double *vec3_unproject(double *vec, const double *view, const double *proj,
                                 const double *viewport, double *dest);
VXTOF_API int vec3_str(const double *vec, char *buf, size_t buf_len);

/* mat3 */

VXTOF_API double *mat3_create(const double *mat);
VXTOF_API double *mat3_set(const double *mat, double *dest);
/* Allocates. */
VXTOF_API double *mat3_identity(double *dest);
VXTOF_API double *mat3_transpose(double *mat, double *dest);
/* The three columns in a mat4 with element 15 = 1, the rest 0. Allocates. */
VXTOF_API double *mat3_toMat4(const double *mat, double *dest);
/* Inverse. A singular mat leaves the target unchanged; the target is still returned. */
VXTOF_API double *mat3_inverse(double *mat, double *dest);
/* mat * mat2. */
VXTOF_API double *mat3_multiply(double *mat, const double *mat2, double *dest);
VXTOF_API int mat3_str(const double *mat, char *buf, size_t buf_len);

/* mat4 */

VXTOF_API double *mat4_create(const double *mat);
VXTOF_API double *mat4_set(const double *mat, double *dest);
/* Allocates. */
VXTOF_API double *mat4_identity(double *dest);
VXTOF_API double *mat4_transpose(double *mat, double *dest);
VXTOF_API double mat4_determinant(const double *mat);
/* Inverse; NULL and nothing written when the determinant is 0. */
VXTOF_API double *mat4_inverse(double *mat, double *dest);
/* Copy with the translation cleared (elements 12-14 = 0, 15 = 1). Allocates. */
VXTOF_API double *mat4_toRotationMat(const double *mat, double *dest);
/* The upper-left 3 x 3 block. Allocates. */
VXTOF_API double *mat4_toMat3(const double *mat, double *dest);
/* Inverse of the upper-left 3 x 3 block; NULL and dest untouched when it is singular.
 * Allocates. */
VXTOF_API double *mat4_toInverseMat3(const double *mat, double *dest);
/* mat * mat2. */
VXTOF_API double *mat4_multiply(double *mat, const double *mat2, double *dest);
/* Point transform (w = 1), the translation included. Without dest, vec is replaced. */
VXTOF_API double *mat4_multiplyVec3(const double *mat, double *vec, double *dest);
/* mat * vec for a four-element vec. Without dest, vec is replaced. */
VXTOF_API double *mat4_multiplyVec4(const double *mat, double *vec, double *dest);
/* mat * translation(vec). */
VXTOF_API double *mat4_translate(double *mat, const double *vec, double *dest);
/* mat * scaling(vec). */
VXTOF_API double *mat4_scale(double *mat, const double *vec, double *dest);
/* mat * rotation by angle (radians) about axis, which is normalised first; NULL for a zero
 * axis. */
VXTOF_API double *mat4_rotate(double *mat, double angle, const double *axis, double *dest);
VXTOF_API double *mat4_rotateX(double *mat, double angle, double *dest);
VXTOF_API double *mat4_rotateY(double *mat, double angle, double *dest);
VXTOF_API double *mat4_rotateZ(double *mat, double angle, double *dest);
/* Perspective projection for a view frustum. Allocates. */
VXTOF_API double *mat4_frustum(double left, double right, double bottom, double top, double near_z,
                               double far_z, double *dest);
/* Perspective projection; fovy is the vertical field of view in degrees. Allocates. */
VXTOF_API double *mat4_perspective(double fovy, double aspect, double near_z, double far_z,
                                   double *dest);
/* Orthographic projection. Allocates. */
VXTOF_API double *mat4_ortho(double left, double right, double bottom, double top, double near_z,
                             double far_z, double *dest);
/* View matrix looking from eye at center with up; the identity when eye equals center.
 * Allocates. */
VXTOF_API double *mat4_lookAt(const double *eye, const double *center, const double *up,
                              double *dest);
/* Rotation of a unit quaternion followed by a translation. Allocates. */
VXTOF_API double *mat4_fromRotationTranslation(const double *quat, const double *vec,
                                               double *dest);
VXTOF_API int mat4_str(const double *mat, char *buf, size_t buf_len);

/* quat */

VXTOF_API double *quat_create(const double *quat);
VXTOF_API double *quat_set(const double *quat, double *dest);
/* Keeps x, y, z and sets w = -sqrt(|1 - x^2 - y^2 - z^2|). */
VXTOF_API double *quat_calculateW(double *quat, double *dest);
VXTOF_API double quat_dot(const double *quat, const double *quat2);
/* Conjugate divided by the squared length; a zero quaternion gives zeros. */
VXTOF_API double *quat_inverse(double *quat, double *dest);
VXTOF_API double *quat_conjugate(double *quat, double *dest);
VXTOF_API double quat_length(const double *quat);
/* Unit quaternion; a zero quaternion gives zeros. */
VXTOF_API double *quat_normalize(double *quat, double *dest);
/* The product quat * quat2 (apply quat2 first, then quat). */
VXTOF_API double *quat_multiply(double *quat, const double *quat2, double *dest);
/* vec rotated by the unit quaternion quat. Without dest, vec is replaced. */
VXTOF_API double *quat_multiplyVec3(const double *quat, double *vec, double *dest);
/* Rotation matrix of a unit quaternion. Allocates. */
VXTOF_API double *quat_toMat3(const double *quat, double *dest);
VXTOF_API double *quat_toMat4(const double *quat, double *dest);
/* Spherical interpolation from quat (t = 0) to quat2 (t = 1). */
VXTOF_API double *quat_slerp(double *quat, const double *quat2, double t, double *dest);
VXTOF_API int quat_str(const double *quat, char *buf, size_t buf_len);

VXTOF_EXTERN_C_END

#endif

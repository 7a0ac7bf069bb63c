// A session the server rejected lands on the sign-in view with a note; the view takes it once.
let signInNote = false;
export const markSignInNote = () => { signInNote = true; };
export const takeSignInNote = () => { const n = signInNote; signInNote = false; return n; };

// The word list both clients draw from; the build reads the repository's one copy as text.
import text from '../../../../src/e2e/words.txt';
import { parseWordList } from './words.js';

export const WORDS = parseWordList(text);

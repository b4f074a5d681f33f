export { default as SigninScreen } from './SigninScreen';
